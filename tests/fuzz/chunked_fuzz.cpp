// Chunked request bodies: a fixed head, then the fuzz input as the body (and
// whatever follows it), through the server's connection loop. The handler
// reads the body in small, uneven pieces and echoes it; the answer must agree
// with Beast's parser reading the same bytes in one go: the same body when it
// is well-formed, 400 when it is not.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/message_limits.hpp"
#include "support/loopback_session.hpp"

namespace {

namespace beast = boost::beast;
using namespace bootgate::fuzz;

constexpr std::string_view head = "POST /echo HTTP/1.1\r\nHost: fuzz\r\nTransfer-Encoding: chunked\r\n\r\n";

void require(bool condition, const char* what)
{
    if (condition) {
        return;
    }
    std::fprintf(stderr, "chunked body: %s\n", what);
    std::abort();
}

// The body Beast's parser, with the server's limits, finds in the whole
// request at once; nullopt when the request is malformed or cut short.
std::optional<std::string> bodyInOneGo(std::string_view request)
{
    beast::http::request_parser<beast::http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(fuzzSettings.maxRequestHeadBytes + 1));
    parser.body_limit(boost::none);
    parser.eager(true);
    boost::system::error_code ec;
    while (!parser.is_done() && !request.empty()) {
        request.remove_prefix(parser.put(boost::asio::buffer(request.data(), request.size()), ec));
        if (ec) {
            break;
        }
    }
    if (!parser.is_done()) {
        return std::nullopt;
    }
    return parser.get().body();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    static const auto router = echoRouter({1, 3, 64, 5, 4096});
    std::string request(head);
    request.append(reinterpret_cast<const char*>(bytes), size);

    const Exchange result = serveFromMemory(request, router);
    if (!result.clean) {
        return 0;
    }
    const auto answers = parseAnswers(result.received);
    require(!answers.empty() && answers.front().complete, "no whole answer to the request");

    // Beast's parser applies none of the server's limits on chunk lines and
    // trailers, which only an input longer than a chunk line's limit can reach.
    if (size > bootgate::http::limits::maxChunkLineBytes) {
        return 0;
    }
    const auto expected = bodyInOneGo(request);
    if (expected) {
        require(answers.front().status == 200, "a well-formed body was refused");
        require(answers.front().body == *expected, "the body read differs from the body sent");
    } else {
        require(answers.front().status == 400, "a malformed or unfinished body was not answered with 400");
    }
    return 0;
}
