/*
 * Judges the Transfer-Encoding lines of a head by parsing them strictly and tallying the codings
 * they name. Each line gets its own ListReader, a cursor that only moves forward, while one Tally
 * is carried through all the lines, so "chunked" on two lines counts as two. The first malformed
 * element ends the whole reading; the other verdicts are drawn once the last line has been read.
 */
#include "http/transfer_coding.hpp"

#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/range/iterator_range.hpp>

#include "http/token_chars.hpp"

namespace bootgate::http {
namespace {

// The gaps between the ranges leave out the double quote (0x22) and the backslash (0x5c), which
// quotedString handles before it asks here.
bool isQuotedTextChar(unsigned char c)
{
    return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5b) || (c >= 0x5d && c <= 0x7e) || c >= 0x80;
}

// A cursor over one field value, with the RFC 9110 list grammar's pieces.
class ListReader {
public:
    explicit ListReader(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ == text_.size(); }
    bool take(char c)
    {
        if (atEnd() || text_[pos_] != c) {
            return false;
        }
        ++pos_;
        return true;
    }
    void skipWhiteSpace()
    {
        while (!atEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t')) {
            ++pos_;
        }
    }
    // Returns an empty view, with the cursor unmoved, when the next byte is no token character or
    // the text has ended; callers take that as a missing token.
    std::string_view token()
    {
        const std::size_t start = pos_;
        while (!atEnd() && isTokenChar(static_cast<unsigned char>(text_[pos_]))) {
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }
    bool quotedString()
    {
        if (!take('"')) {
            return false;
        }
        while (!atEnd()) {
            const auto c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '"') {
                return true;
            }
            if (c == '\\') {
                if (atEnd()) {
                    return false;
                }
                // The escaped byte is consumed here, so an escaped quote does not end the string.
                const auto escaped = static_cast<unsigned char>(text_[pos_++]);
                if (escaped != '\t' && (escaped < 0x20 || escaped == 0x7f)) {
                    return false;
                }
            } else if (!isQuotedTextChar(c)) {
                return false;
            }
        }
        return false;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

struct Tally {
    int chunked = 0;
    bool other = false;
    bool malformed = false;
};

// transfer-coding = token *( OWS ";" OWS token BWS "=" BWS ( token / quoted-string ) )
void readCoding(ListReader& reader, Tally& tally)
{
    const std::string_view name = reader.token();
    if (name.empty()) {
        tally.malformed = true;
        return;
    }
    bool parameters = false;
    for (;;) {
        reader.skipWhiteSpace();
        if (!reader.take(';')) {
            break;
        }
        parameters = true;
        reader.skipWhiteSpace();
        if (reader.token().empty()) {
            return void(tally.malformed = true);
        }
        reader.skipWhiteSpace();
        if (!reader.take('=')) {
            return void(tally.malformed = true);
        }
        reader.skipWhiteSpace();
        // An empty token leaves the cursor where it was, so quotedString starts at the same byte.
        // A value of "" in quotes passes; nothing at all after the equals sign fails both.
        if (reader.token().empty() && !reader.quotedString()) {
            return void(tally.malformed = true);
        }
    }
    const bool chunked = boost::beast::iequals(name, "chunked");
    // Nothing defines parameters for chunked: a recipient cannot know what
    // such a body's framing would be.
    if (chunked && parameters) {
        tally.malformed = true;
    }
    if (chunked) {
        ++tally.chunked;
    } else {
        tally.other = true;
    }
}

// Elements are separated by commas; an empty element is refused, as is
// anything that is not a coding.
void readLine(std::string_view value, Tally& tally)
{
    ListReader reader(value);
    for (;;) {
        reader.skipWhiteSpace();
        // An empty value, or one that ends in a comma such as "chunked,", arrives here with no
        // name left to read and so becomes malformed.
        readCoding(reader, tally);
        if (tally.malformed) {
            return;
        }
        reader.skipWhiteSpace();
        if (reader.atEnd()) {
            return;
        }
        if (!reader.take(',')) {
            return void(tally.malformed = true);
        }
    }
}

}  // namespace

TransferCodings readTransferCodings(const boost::beast::http::fields& head)
{
    namespace beast = boost::beast;
    Tally tally;
    bool present = false;
    for (const auto& field : boost::make_iterator_range(head.equal_range(beast::http::field::transfer_encoding))) {
        present = true;
        readLine(field.value(), tally);
        if (tally.malformed) {
            return TransferCodings::malformed;
        }
    }
    if (!present) {
        return TransferCodings::none;
    }
    // This comes before the test for other codings, so "chunked, gzip, chunked" is malformed,
    // while "gzip, chunked" is unsupported.
    if (tally.chunked > 1) {
        return TransferCodings::malformed;
    }
    if (tally.other) {
        return TransferCodings::unsupported;
    }
    // A line that was read without error holds at least one coding, so what remains here is
    // exactly one "chunked".
    return TransferCodings::chunked;
}

}  // namespace bootgate::http
