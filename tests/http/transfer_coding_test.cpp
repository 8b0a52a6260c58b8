// Transfer-Encoding read as one list, whatever its spread over field lines.
#include "http/transfer_coding.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bootgate::http {
namespace {

namespace beast = boost::beast;

struct Case {
    // One entry per field line, in order. No entries means the header is absent, which differs
    // from one empty line.
    std::vector<std::string> lines;
    TransferCodings verdict;
};

TransferCodings verdictOf(const std::vector<std::string>& lines)
{
    beast::http::fields head;
    for (const auto& line : lines) {
        // insert adds a further field of the same name, where set would replace the one before and
        // leave only the last line.
        head.insert(beast::http::field::transfer_encoding, line);
    }
    return readTransferCodings(head);
}

TEST(TransferCodings, OneBareChunkedFramesABodyAndEverythingElseIsRefused)
{
    using enum TransferCodings;
    // A well-formed list with a coding other than chunked is unsupported, even if chunked ends it.
    // The comma inside "9, fast" is quoted and does not split the list. A parameter on chunked, a
    // second chunked or an empty element makes the list malformed.
    const std::vector<Case> cases = {
        {{}, none},
        {{"chunked"}, chunked},
        {{"ChUnKeD"}, chunked},
        {{"gzip"}, unsupported},
        {{"gzip, chunked"}, unsupported},
        {{"gzip;level=\"9, fast\" , chunked"}, unsupported},
        {{"chunked, chunked"}, malformed},
        {{"chunked;q=1"}, malformed},
        {{"chunked ; q=\"1\""}, malformed},
        {{"\"chunked\""}, malformed},
        {{""}, malformed},
        {{"chunked,"}, malformed},
        {{",chunked"}, malformed},
        {{"chunked,,gzip"}, malformed},
        {{"chunked gzip"}, malformed},
        {{"chunked\x01"}, malformed},
        {{"gzip;level"}, malformed},
        {{"gzip;level=\"9"}, malformed},
        {{"gzip;=9, chunked"}, malformed},
    };
    for (const auto& c : cases) {
        // Brackets keep the lines apart, so that one empty line shows as [] and no line as
        // nothing.
        std::string shown;
        for (const auto& line : c.lines) {
            shown += "[" + line + "]";
        }
        EXPECT_EQ(verdictOf(c.lines), c.verdict) << shown;
    }
}

TEST(TransferCodings, TheVerdictDoesNotDependOnHowTheListIsSpreadOverLines)
{
    const std::vector<std::vector<std::string>> elements = {
        {"\"chunked\"", "chunked"}, {"gzip", "chunked"}, {"chunked", "chunked"}, {"", "chunked"}, {"x;y=1", "chunked"},
    };
    for (const auto& list : elements) {
        const std::string oneLine = list[0] + ", " + list[1];
        EXPECT_EQ(verdictOf({oneLine}), verdictOf({list[0], list[1]})) << oneLine;
        // The tab has to be skipped as whitespace before the element.
        EXPECT_EQ(verdictOf({oneLine}), verdictOf({list[0], "\t" + list[1]})) << oneLine;
    }
}

}  // namespace
}  // namespace bootgate::http
