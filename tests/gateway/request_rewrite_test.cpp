// The request as the backend receives it, rewritten from a parsed head without any socket.
#include "gateway/request_rewrite.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <gtest/gtest.h>

namespace bootgate::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The target unless a test names another; the Host expected in the table below is built from it.
const BackendSettings backend{"127.0.0.1", "8123"};

// What the backend receives, and what the relay noted about it.
struct Rewritten {
    bool refused = false;  // a field the relay builds would be too long
    std::string head;
    beast::http::fields fields;  // the head's fields as the backend reads them
    std::string upgradeProtocol;
    bool askedForGzip = false;
};

// Parses `raw` as the server's parser would and rewrites it for `to`, as from `remote`.
Rewritten rewrite(const std::string& raw, std::string_view path, std::string_view query,
                  const std::string& remote = "10.0.0.9", const BackendSettings& to = backend)
{
    beast::http::request_parser<beast::http::empty_body> parser;
    // 1 MiB, far above Beast's default, so that the lines of 40,000 bytes get through the parser
    // and it is the rewriting that accepts or refuses them.
    parser.header_limit(1 << 20);
    // Parsing is to stop where the head ends: some cases declare a body, by length or as chunked,
    // whose bytes `raw` does not hold.
    parser.eager(false);
    boost::system::error_code ec;
    parser.put(asio::buffer(raw), ec);
    EXPECT_TRUE(parser.is_header_done()) << ec.message();
    const auto& request = parser.get();
    // Stays empty for a chunked body and for a head without Content-Length, which is not the same
    // as a declared length of 0.
    std::optional<std::uint64_t> length;
    if (!parser.chunked() && parser.content_length()) {
        length = *parser.content_length();
    }
    // The path and query come from the caller and are not split from the target here, so a test
    // must pass ones that agree with `raw`. The client's port, 40000, must not turn up in
    // X-Forwarded-For, which carries the address alone.
    const ClientRequestHead in{request.base(),
                               request.method(),
                               request.method_string(),
                               request.target(),
                               path,
                               query,
                               parser.chunked(),
                               length,
                               {asio::ip::make_address(remote), 40000}};
    // Two steps in a fixed order: copyRequest makes the outgoing request, or nothing when a field
    // would not fit, and only a request it made can be directed at `to`.
    auto out = copyRequest(in);
    if (!out) {
        Rewritten refused;
        refused.refused = true;
        return refused;
    }
    directRequest(*out, in, to);
    Rewritten result{false, serializeRequestHead(*out), {}, out->upgradeProtocol, out->askedForGzip};
    // The serialized head is parsed again, so the tests look at what travels on the wire, and a
    // head that the backend could not read fails here.
    beast::http::request_parser<beast::http::empty_body> backendSide;
    backendSide.header_limit(1 << 20);
    backendSide.put(asio::buffer(result.head), ec);
    EXPECT_TRUE(backendSide.is_header_done()) << ec.message();
    result.fields = backendSide.get().base();
    return result;
}

// Gives the values line by line in their order, so two Cookie lines come back as two entries and
// not as one joined value. A field that is absent gives an empty list, which differs from a list
// holding one empty value.
std::vector<std::string> valuesOf(const beast::http::fields& fields, std::string_view name)
{
    std::vector<std::string> values;
    for (const auto& field : fields) {
        if (boost::beast::iequals(field.name_string(), name)) {
            values.emplace_back(field.value());
        }
    }
    return values;
}

struct FieldCase {
    std::string name;
    std::string raw;  // the client's head
    std::string field;
    std::vector<std::string> expected;  // its values at the backend, none when removed
};

TEST(RequestRewrite, KeepsEndToEndFieldsAndRebuildsWhatTheRelayOwns)
{
    const std::vector<FieldCase> cases = {
        {"a field Connection names is removed",
         "GET / HTTP/1.1\r\nHost: a\r\nConnection: x-secret\r\nX-Secret: 1\r\n\r\n",
         "X-Secret",
         {}},
        {"fixed hop-by-hop fields are removed",
         "GET / HTTP/1.1\r\nHost: a\r\nKeep-Alive: 5\r\nProxy-Authorization: Basic eA==\r\n\r\n",
         "Keep-Alive",
         {}},
        {"end-to-end fields stay, repeated ones in order",
         "GET / HTTP/1.1\r\nHost: a\r\nCookie: a=1\r\nCookie: b=2\r\n\r\n",
         "Cookie",
         {"a=1", "b=2"}},
        {"Content-Length named in Connection still frames the body",
         "POST / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Content-Length\r\nContent-Length: 3\r\n\r\n",
         "Content-Length",
         {"3"}},
        {"Transfer-Encoding named in Connection still frames the body",
         "POST / HTTP/1.1\r\nHost: a\r\nConnection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n",
         "Transfer-Encoding",
         {"chunked"}},
        {"Host named in Connection is still the backend's",
         "GET / HTTP/1.1\r\nHost: evil\r\nConnection: Host\r\n\r\n",
         "Host",
         {"127.0.0.1:8123"}},
        {"the client's Host is replaced",
         "GET / HTTP/1.1\r\nHost: outside.example\r\n\r\n",
         "Host",
         {"127.0.0.1:8123"}},
        {"X-Forwarded-For lines are joined and extended",
         "GET / HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: 1.2.3.4\r\nX-Forwarded-For: 5.6.7.8\r\n\r\n",
         "X-Forwarded-For",
         {"1.2.3.4, 5.6.7.8, 10.0.0.9"}},
        {"X-Forwarded-For named in Connection is the client's address alone",
         "GET / HTTP/1.1\r\nHost: a\r\nConnection: X-Forwarded-For\r\nX-Forwarded-For: 1.2.3.4\r\n\r\n",
         "X-Forwarded-For",
         {"10.0.0.9"}},
        {"an asked-for upgrade goes on",
         "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
         "Upgrade",
         {"websocket"}},
        {"an Upgrade without Connection: Upgrade is dropped",
         "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n",
         "Upgrade",
         {}},
        {"TE: trailers goes on alone",
         "GET / HTTP/1.1\r\nHost: a\r\nConnection: TE\r\nTE: gzip, trailers\r\n\r\n",
         "TE",
         {"trailers"}},
        {"gzip is asked for when the client names no encoding",
         "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
         "Accept-Encoding",
         {"gzip"}},
        {"the client's own encodings stay",
         "GET / HTTP/1.1\r\nHost: a\r\nAccept-Encoding: br\r\n\r\n",
         "Accept-Encoding",
         {"br"}},
        {"encodings named in Connection are the relay's to choose",
         "GET / HTTP/1.1\r\nHost: a\r\nConnection: Accept-Encoding\r\nAccept-Encoding: br\r\n\r\n",
         "Accept-Encoding",
         {"gzip"}},
        {"a range is never asked for gzip",
         "GET / HTTP/1.1\r\nHost: a\r\nRange: bytes=0-1\r\n\r\n",
         "Accept-Encoding",
         {}},
        {"a HEAD is never asked for gzip", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", "Accept-Encoding", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rewritten = rewrite(c.raw, "/", "");
        EXPECT_EQ(valuesOf(rewritten.fields, c.field), c.expected);
    }
}

// Lines that each fit in a field may not fit once joined: the request is
// refused rather than sent with a field the backend could not read.
TEST(RequestRewrite, RefusesForwardedForLinesTooLongTogether)
{
    // Two lines join to 40000 + 2 + 40000 + 10 = 80012 bytes with the client's address, past the
    // roughly 64 KiB that one Beast field can hold. One line comes to 40010 and fits.
    const std::string line = "X-Forwarded-For: " + std::string(40000, '1') + "\r\n";
    EXPECT_TRUE(rewrite("GET / HTTP/1.1\r\nHost: a\r\n" + line + line + "\r\n", "/", "").refused);
    const auto one = rewrite("GET / HTTP/1.1\r\nHost: a\r\n" + line + "\r\n", "/", "");
    // A refused request has no fields to look at, so the test ends here if this one was.
    ASSERT_FALSE(one.refused);
    EXPECT_EQ(valuesOf(one.fields, "X-Forwarded-For"),
              std::vector<std::string>{std::string(40000, '1') + ", 10.0.0.9"});
}

TEST(RequestRewrite, SendsTheTargetByteForByteOrTheAbsoluteFormsPathAndQuery)
{
    // Decoding %2F or resolving ".." would ask the backend for another resource than the client
    // named, so neither is touched.
    EXPECT_TRUE(rewrite("GET /a%2Fb/../c?x=%20&y HTTP/1.1\r\nHost: a\r\n\r\n", "/a%2Fb/../c", "x=%20&y")
                    .head.starts_with("GET /a%2Fb/../c?x=%20&y HTTP/1.1\r\n"));
    EXPECT_TRUE(rewrite("GET http://a.example/p%20q?z=1 HTTP/1.1\r\nHost: a\r\n\r\n", "/p%20q", "z=1")
                    .head.starts_with("GET /p%20q?z=1 HTTP/1.1\r\n"));
    // An empty path is sent as "/", since a request line needs something between the method and
    // the version; the empty query adds no "?".
    EXPECT_TRUE(rewrite("OPTIONS http://a.example HTTP/1.1\r\nHost: a\r\n\r\n", "", "")
                    .head.starts_with("OPTIONS / HTTP/1.1\r\n"));
}

TEST(RequestRewrite, NamesTheClientAndTheBackendInTheirUsualForms)
{
    // An IPv4 client on a dual-stack socket shows up as ::ffff:a.b.c.d; the backend is to see the
    // plain IPv4 address.
    const auto mapped = rewrite("GET / HTTP/1.1\r\nHost: a\r\n\r\n", "/", "", "::ffff:192.0.2.7");
    EXPECT_EQ(valuesOf(mapped.fields, "X-Forwarded-For"), std::vector<std::string>{"192.0.2.7"});
    // Host needs brackets around an IPv6 address to keep its colons apart from the port's.
    // X-Forwarded-For has no port here, so the address stands bare.
    const auto v6 = rewrite("GET / HTTP/1.1\r\nHost: a\r\n\r\n", "/", "", "2001:db8::1", {"::1", "8123"});
    EXPECT_EQ(valuesOf(v6.fields, "X-Forwarded-For"), std::vector<std::string>{"2001:db8::1"});
    EXPECT_EQ(valuesOf(v6.fields, "Host"), std::vector<std::string>{"[::1]:8123"});
}

TEST(RequestRewrite, RecordsTheUpgradeAskedForAndTheGzipItAdded)
{
    const auto upgrade =
        rewrite("GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n", "/", "");
    EXPECT_EQ(upgrade.upgradeProtocol, "websocket");
    // keep-alive concerned the client's connection and is gone; Upgrade is written anew for the
    // backend's.
    EXPECT_EQ(valuesOf(upgrade.fields, "Connection"), std::vector<std::string>{"Upgrade"});
    EXPECT_TRUE(upgrade.askedForGzip);
    // The encoding is the same as the relay would have chosen, but the client asked for it, so the
    // flag stays false and the answer must not be unpacked on its way back.
    const auto plain = rewrite("GET / HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip\r\n\r\n", "/", "");
    EXPECT_EQ(plain.upgradeProtocol, "");
    EXPECT_FALSE(plain.askedForGzip);
}

}  // namespace
}  // namespace bootgate::gateway
