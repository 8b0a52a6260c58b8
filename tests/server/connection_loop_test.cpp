// The HTTP/1.x server machinery over real loopback sockets: framing, strict
// parsing, redirects to clean paths, keep-alive and the response writer.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "http/message_limits.hpp"
#include "runtime/memory_return.hpp"
#include "server/request.hpp"
#include "server/response_writer.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace bootgate::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using test::RawClient;
using test::TestServer;

// Sends hand-written request bytes to a running server and checks the status, header fields,
// framing and connection state that come back. The fixture gives each of its tests a fresh server
// whose routes each bring out one behaviour of the request reader or the response writer; paths
// without a route of their own reach a counting fallback that echoes path and query. Tests often
// send another request on the same connection, since that is answered properly only if the
// previous request and answer ended exactly where they should. The last test builds its own
// server, to follow the memory return.
asio::awaitable<std::string> readWholeBody(Request& r, boost::system::error_code& ec)
{
    std::string body;
    char piece[1000];
    for (;;) {
        const auto [failed, n] = co_await r.readBody(asio::buffer(piece));
        ec = failed;
        // No bytes means either the body's end or a failure, and `ec`, set anew by each read,
        // tells the caller which. An empty body ends here on the first round.
        if (n == 0) {
            break;
        }
        body.append(piece, n);
    }
    co_return body;
}

// The server is declared last, so it is destroyed first, while the router and the counter that its
// handlers use still exist.
struct Fixture : ::testing::Test {
    // Atomic because handlers raise it on the serving loops while the test thread reads it.
    std::atomic<int> fallbackCalls{0};
    std::shared_ptr<Router> router = std::make_shared<Router>();
    std::unique_ptr<TestServer> server;

    void SetUp() override
    {
        router->handle("/echo", [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
            boost::system::error_code ec;
            std::string body = co_await readWholeBody(r, ec);
            // Writes nothing when the body is broken and leaves the answer to the server: the
            // malformed chunk cases below expect its 400.
            if (ec) {
                co_return;
            }
            w.header().set(beast::http::field::content_type, "text/plain");
            co_await w.write(body);
        });
        router->handle("/sniff", [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
            boost::system::error_code ec;
            // Sets no content type, so that the response writer has to find one from the body's
            // bytes.
            co_await w.write(co_await readWholeBody(r, ec));
        });
        router->handle("/size", [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
            // The query is the body's length: /size?2049 answers with 2049 bytes.
            co_await w.write(std::string(std::stoul(std::string(r.query())), 'a'));
        });
        router->handle("/flush", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
            co_await w.write("hello ");
            // The flush sends the head before the body's length is known, so even these 6 + 5 = 11
            // bytes have to go out chunked.
            co_await w.flush();
            co_await w.write("world");
        });
        router->handle("/interim", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
            beast::http::fields hints;
            hints.set(beast::http::field::link, "</style.css>; rel=preload");
            co_await w.writeInterim(103, hints);
            co_await w.write("done");
        });
        router->handle("/trailer", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
            // The trailer is announced in the head, so this has to come before the body; its value
            // is set only after the body is written.
            w.header().set(beast::http::field::trailer, "X-Checksum");
            co_await w.write("body");
            w.trailers().set("X-Checksum", "42");
        });
        router->handle("/encoded", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
            w.header().set(beast::http::field::content_encoding, "gzip");
            // The length is given because the last byte is NUL: built from the bare literal, the
            // string would end after three bytes.
            co_await w.write(std::string("\x1f\x8b\x08\x00", 4));
        });
        router->handleOthers([this](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
            ++fallbackCalls;
            co_await w.write("path=" + std::string(r.path()) + " query=" + std::string(r.query()));
        });
        server = std::make_unique<TestServer>(router);
    }

    unsigned short port() const { return server->port(); }
};

using ServerTest = Fixture;

TEST_F(ServerTest, RedirectsToTheCleanPathWithoutRunningAHandler)
{
    struct Case {
        std::string method, target, location;
    };
    const Case cases[] = {
        {"GET", "//api/script_output", "/api/script_output"},
        {"GET", "/x/../api/check_backend?a=1&b", "/api/check_backend?a=1&b"},
        {"GET", "/a/./b/", "/a/b/"},
        {"GET", "/..", "/"},
        {"POST", "/a//b", "/a/b"},
        {"HEAD", "/a/../b", "/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        RawClient client(port());
        // The zero length gives the POST an empty body; the other methods carry it without harm.
        client.send(c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        // The flag tells the client that no body follows the head, as is the rule for an answer to
        // HEAD.
        auto response = client.read(c.method == "HEAD");
        EXPECT_EQ(response.result_int(), 301);
        EXPECT_EQ(response[beast::http::field::location], c.location);
        if (c.method == "GET") {
            EXPECT_EQ(response[beast::http::field::content_type], "text/html; charset=utf-8");
            std::string escaped = c.location;
            // The link stands in an HTML attribute, so "?a=1&b" must appear there as "?a=1&amp;b",
            // while the Location field keeps the plain form. One replacement is enough, as no
            // target here has more than one ampersand.
            if (auto amp = escaped.find('&'); amp != std::string::npos) {
                escaped.replace(amp, 1, "&amp;");
            }
            EXPECT_NE(response.body().find("href=\"" + escaped + "\""), std::string::npos);
        } else if (c.method == "POST") {
            EXPECT_EQ(response[beast::http::field::content_length], "0");
        }
    }
    // Had a request reached a handler it would have been the fallback, since none of these clean
    // paths has a route of its own.
    EXPECT_EQ(fallbackCalls, 0);
}

TEST_F(ServerTest, KeepsEscapedSlashesAndQueriesAsReceived)
{
    // Decoding before cleaning would turn %2e%2e into ".." and lead to a redirect, and %2F into a
    // path separator. The 200 and the echoed text show that neither happened.
    auto response = test::roundTrip(port(), "GET /a%2Fb/%2e%2e?x=%2F&y HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "path=/a%2Fb/%2e%2e query=x=%2F&y");
}

TEST_F(ServerTest, AcceptsAbsoluteFormTargets)
{
    // Scheme and host are cut off, so the handler sees the same path and query as for "GET /p?q".
    auto response = test::roundTrip(port(), "GET http://example.com/p?q HTTP/1.1\r\nHost: example.com\r\n\r\n");
    EXPECT_EQ(response.body(), "path=/p query=q");
}

TEST_F(ServerTest, AnswersAsteriskTargets)
{
    RawClient options(port());
    options.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
    auto response = options.read();
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response[beast::http::field::content_length], "0");
    // The answer to the asterisk leaves the connection usable, unlike the refusal below.
    options.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(options.read().result_int(), 200);

    RawClient get(port());
    get.send("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
    response = get.read();
    EXPECT_EQ(response.result_int(), 400);
    EXPECT_EQ(response[beast::http::field::connection], "close");
    EXPECT_TRUE(get.closedByServer());
}

TEST_F(ServerTest, LimitsTheRequestHeadToOneMebibyte)
{
    const std::size_t limit = ServerSettings{}.maxRequestHeadBytes;
    // Builds a head of exactly `size` bytes: whole filler lines of 4010 bytes while they fit, then
    // a last line for the rest. The 2 taken off is the blank line, the 10 is "X-Last: " and its
    // line end. For 1048576 bytes, the 28 bytes of the first two lines and 261 fillers make
    // 1046638, so the last value gets 1938 - 12 = 1926 letters.
    auto headOfSize = [](std::size_t size) {
        std::string head = "GET /big HTTP/1.1\r\nHost: x\r\n";
        const std::string field = "X-Fill: " + std::string(4000, 'f') + "\r\n";
        while (head.size() + field.size() + 2 <= size) {
            head += field;
        }
        head += "X-Last: " + std::string(size - head.size() - 2 - 10, 'l') + "\r\n\r\n";
        return head;
    };
    // Tries both sides of the boundary: a head of exactly the limit is served, one byte more is
    // refused.
    for (std::size_t size : {limit, limit + 1}) {
        SCOPED_TRACE(size);
        RawClient client(port());
        std::string head = headOfSize(size);
        // Guards the helper's arithmetic, without which the boundary check would prove nothing.
        ASSERT_EQ(head.size(), size);
        client.send(head);
        auto response = client.read();
        EXPECT_EQ(response.result_int(), size == limit ? 200 : 431);
    }
    // One field longer than a field can hold is refused the same way.
    auto response =
        test::roundTrip(port(), "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(70000, 'l') + "\r\n\r\n");
    EXPECT_EQ(response.result_int(), 431);
    // And more field lines than the limit, however short: each costs memory of its own.
    for (std::size_t fields : {http::limits::maxFieldCount, http::limits::maxFieldCount + 1}) {
        SCOPED_TRACE(fields);
        std::string head = "GET /big HTTP/1.1\r\nHost: x\r\n";
        // Starts at 1 because the Host line is already one field, so the head holds `fields` lines
        // in all.
        for (std::size_t i = 1; i < fields; ++i) {
            head += "a:\r\n";
        }
        EXPECT_EQ(test::roundTrip(port(), head + "\r\n").result_int(),
                  fields == http::limits::maxFieldCount ? 200 : 431);
    }
}

TEST_F(ServerTest, HeadRunsTheGetHandlerWithoutABody)
{
    RawClient client(port());
    client.send("HEAD /anything HTTP/1.1\r\nHost: x\r\n\r\n");
    auto response = client.read(true);
    EXPECT_EQ(response.result_int(), 200);
    // The length is that of the body a GET would have had, 21 bytes here, although none of them is
    // sent.
    EXPECT_EQ(response[beast::http::field::content_length],
              std::to_string(std::string("path=/anything query=").size()));
    EXPECT_EQ(response[beast::http::field::content_type], "text/plain; charset=utf-8");
    // No body bytes went out: the next answer starts right where the head ended.
    client.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.read().body(), "path=/next query=");
}

TEST_F(ServerTest, FramesBodiesByLengthUpTo2048BytesAndChunkedBeyond)
{
    struct Case {
        std::string target;
        bool chunked;
        std::size_t size;
    };
    // 2048 and 2049 lie on either side of the writer's limit. The flushed answer is chunked in
    // spite of its 11 bytes, since its head left before the end was known.
    const Case cases[] = {
        {"/size?0", false, 0},          {"/size?2048", false, 2048}, {"/size?2049", true, 2049},
        {"/size?100000", true, 100000}, {"/flush", true, 11},
    };
    // One connection serves all cases, so a wrongly framed answer would also spoil the reading of
    // the next one.
    RawClient client(port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        client.send("GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        auto response = client.read();
        EXPECT_EQ(client.lastWasChunked(), c.chunked);
        // An answer has a length or is chunked, never both.
        EXPECT_EQ(response.count(beast::http::field::content_length), c.chunked ? 0u : 1u);
        EXPECT_EQ(response.body().size(), c.size);
        EXPECT_FALSE(response[beast::http::field::date].empty());
    }
}

TEST_F(ServerTest, DelimitsLargeBodiesByClosingForHttp10)
{
    RawClient client(port());
    client.send("GET /size?5000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    // HTTP/1.0 knows no chunked coding and 5000 bytes are too many for a length, so only the close
    // can mark the body's end, even though the client asked for keep-alive. Reading up to the
    // close also shows that it comes.
    std::string all = client.readAll();
    EXPECT_EQ(all.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(all.find("Content-Length"), std::string::npos);
    // The body starts 4 bytes after the start of the blank line's "\r\n\r\n".
    EXPECT_EQ(all.size() - all.find("\r\n\r\n") - 4, 5000u);
}

TEST_F(ServerTest, KeepsConnectionsAliveAsTheClientAsks)
{
    struct Case {
        std::string request;
        bool staysOpen;
    };
    // HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless asked to stay open.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        RawClient client(port());
        client.send(c.request);
        auto response = client.read();
        EXPECT_EQ(response.result_int(), 200);
        if (c.staysOpen) {
            // A second answer on the same connection is the proof that it stayed open.
            client.send(c.request);
            EXPECT_EQ(client.read().result_int(), 200);
        } else {
            EXPECT_TRUE(client.closedByServer());
        }
    }
}

// Requests that came before the answers to those ahead of them (read with an
// earlier head, or read ahead by a hang-up watch) wait in the connection's
// buffer, and are served from it in order.
TEST_F(ServerTest, ServesPipelinedRequestsInOrder)
{
    RawClient client(port());
    client.send(
        "GET /first HTTP/1.1\r\nHost: x\r\n\r\nGET /second HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /third HTTP/1.1\r\nHost: x\r\n\r\n");
    // Each answer names its path, so a swapped, lost or repeated one shows up.
    for (std::string path : {"/first", "/second", "/third"}) {
        EXPECT_EQ(client.read().body(), "path=" + path + " query=");
    }
}

TEST_F(ServerTest, SniffsTheTypeOfBodiesWithoutOne)
{
    struct Case {
        std::string body, type;
    };
    // The HTML case starts with spaces, which must not hide the tag. The last case gives its
    // length because it begins with a NUL byte and would otherwise be empty.
    const Case cases[] = {
        {"true", "text/plain; charset=utf-8"},
        {"  <!DOCTYPE html><p>hi", "text/html; charset=utf-8"},
        {std::string("\x89PNG\r\n\x1a\n", 8) + "data", "image/png"},
        {std::string("\x00\x01\x02\x03", 4), "application/octet-stream"},
    };
    for (const auto& c : cases) {
        auto response = test::roundTrip(port(), "POST /sniff HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                    std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
        EXPECT_EQ(response[beast::http::field::content_type], c.type);
    }
    auto encoded = test::roundTrip(port(), "GET /encoded HTTP/1.1\r\nHost: x\r\n\r\n");
    // The bytes of an encoded body say nothing about the type of its content, so no type is
    // guessed.
    EXPECT_EQ(encoded.count(beast::http::field::content_type), 0u);
    auto typed = test::roundTrip(port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
    // A type set by the handler wins over the one its bytes suggest.
    EXPECT_EQ(typed[beast::http::field::content_type], "text/plain");
}

TEST_F(ServerTest, RejectsAmbiguousOrMalformedRequests)
{
    struct Case {
        std::string name, request;
        unsigned status;
    };
    const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    // Most cases leave doubt about where the request ends or what it means, and get 400; repeating
    // the same length counts as doubt too. Codings the server does not know get 501, an
    // unsupported version 505 and an unknown expectation 417. The broken chunks show up only while
    // /echo reads the body, after the head was accepted.
    const Case cases[] = {
        {"length and chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         400},
        {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         400},
        {"two lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"same length twice", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"length list", post + "Content-Length: 3, 3\r\n\r\nabc", 400},
        {"signed length", post + "Content-Length: +3\r\n\r\nabc", 400},
        {"unknown coding", post + "Transfer-Encoding: gzip\r\n\r\nabc", 501},
        {"chunked then gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", 501},
        {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"obfuscated coding", post + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 501},
        {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"space before colon", post + "Content-Length : 3\r\n\r\nabc", 400},
        {"obsolete folding", post + "X-A: 1\r\n folded\r\nContent-Length: 0\r\n\r\n", 400},
        {"NUL in value", post + std::string("X-A: a\0b\r\n\r\n", 12), 400},
        {"bare CR", post + "X-A: a\rb\r\n\r\n", 400},
        {"bare LF", "GET / HTTP/1.1\nHost: x\n\n", 400},
        {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"bad host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        {"bad field name", "GET / HTTP/1.1\r\nHost: x\r\nX(A): 1\r\n\r\n", 400},
        {"relative target", "GET foo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"bad version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"unknown expectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: teapot\r\n\r\n", 417},
        {"malformed chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
        {"chunk size overflow", post + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffff1\r\nabc\r\n0\r\n\r\n", 400},
        {"chunk without CRLF", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX0\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case needs a connection of its own, because each refusal ends it.
        RawClient client(port());
        client.send(c.request);
        auto response = client.read();
        EXPECT_EQ(response.result_int(), c.status);
        // Once the framing is in doubt, the following bytes could be body or request, so the
        // connection must not be used again.
        EXPECT_TRUE(client.closedByServer());
    }
}

TEST_F(ServerTest, ReadsChunkedAndSizedBodies)
{
    RawClient client(port());
    // The chunk extension and the trailer field must be read past without reaching the body, and
    // the trailer must be used up, or it would be taken for the start of the next request.
    client.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n");
    EXPECT_EQ(client.read().body(), "abcde");
    // At 3145728 bytes, this takes the handler at least 3146 reads of its 1000-byte piece.
    const std::string big(3 << 20, 'b');
    client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
    EXPECT_EQ(client.read().body(), big);
}

TEST_F(ServerTest, DropsUnreadBodiesBeforeTheNextRequest)
{
    RawClient client(port());
    // Bodies that look like requests must never be served as requests.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    // The fallback never reads the body, so the server itself has to skip these bytes before it
    // looks for the next request.
    client.send("POST /unread HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
                smuggled);
    EXPECT_EQ(client.read().body(), "path=/unread query=");
    // The chunk size is written in hexadecimal: the 35 bytes of the inner request become "23".
    client.send("POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                (std::ostringstream() << std::hex << smuggled.size()).str() + "\r\n" + smuggled + "\r\n0\r\n\r\n");
    EXPECT_EQ(client.read().body(), "path=/chunked query=");
    client.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.read().body(), "path=/after query=");
    // The three requests sent and no more: an inner request served by mistake would have raised
    // the count.
    EXPECT_EQ(fallbackCalls, 3);

    // Too much to drop: the answer is sent and the connection closed.
    RawClient large(port());
    // Announces ten million bytes but sends only 1000, so a server that waited for the rest would
    // never get to close.
    large.send("POST /unread HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + std::string(1000, 'x'));
    EXPECT_EQ(large.read().result_int(), 200);
    EXPECT_TRUE(large.closedByServer());
}

TEST_F(ServerTest, AnswersExpectContinueWhenTheHandlerReadsTheBody)
{
    RawClient reader(port());
    reader.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The interim 100 goes out because /echo asks for the body; the client holds its five bytes
    // back until then.
    EXPECT_EQ(reader.read().result_int(), 100);
    reader.send("hello");
    EXPECT_EQ(reader.read().body(), "hello");

    RawClient ignorer(port());
    ignorer.send("POST /ignored HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(ignorer.read().result_int(), 200);
    // The body was never asked for, so the server cannot tell whether its five bytes will still
    // come, and closes instead of guessing where a next request would start.
    EXPECT_TRUE(ignorer.closedByServer());
}

TEST_F(ServerTest, SendsInterimAnswersAndTrailers)
{
    RawClient client(port());
    client.send("GET /interim HTTP/1.1\r\nHost: x\r\n\r\n");
    // The interim answer is read as a message of its own, and the final answer follows it on the
    // same connection.
    auto early = client.read();
    EXPECT_EQ(early.result_int(), 103);
    EXPECT_EQ(early[beast::http::field::link], "</style.css>; rel=preload");
    EXPECT_EQ(client.read().body(), "done");

    client.send("GET /trailer HTTP/1.1\r\nHost: x\r\nTE: trailers\r\n\r\n");
    auto withTrailer = client.read();
    // Only a chunked body has room for trailer fields after it, so even these four bytes are not
    // sent with a length.
    EXPECT_TRUE(client.lastWasChunked());
    EXPECT_EQ(withTrailer.body(), "body");
    EXPECT_EQ(withTrailer["X-Checksum"], "42");
}

TEST_F(ServerTest, SurvivesClientsThatVanish)
{
    for (int i = 0; i < 20; ++i) {
        RawClient client(port());
        client.send("GET /size?5000000 HTTP/1.1\r\nHost: x\r\n\r\n");
        char first[100];
        // Takes at most 100 bytes of a five-million-byte answer and then closes, so the server's
        // writing is likely to fail midway.
        client.socket().read_some(asio::buffer(first));
        client.socket().close();
    }
    // The server must still accept and answer after twenty such losses.
    EXPECT_EQ(test::roundTrip(port(), "GET /still HTTP/1.1\r\nHost: x\r\n\r\n").body(), "path=/still query=");
}

// The connection loop tells the memory return when connections turn busy and
// idle: a burst of requests in flight at once is given back once it is over,
// and requests one after another never ask for a trim.
TEST(ServerMemoryReturn, GivesBackABurstOnceItIsOver)
{
    constexpr int burst = 80;
    // No thread runs this lane, so work posted to it waits until the test polls it, and trims
    // happen only at points the test chooses.
    boost::asio::io_context lane;
    std::atomic<int> trims = 0;
    MemoryReturn memory(lane.get_executor(), 64, [&trims] { ++trims; });
    std::atomic<int> arrived = 0;
    auto router = std::make_shared<Router>();
    router->handle("/together", [&arrived](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        ++arrived;
        asio::steady_timer tick(co_await asio::this_coro::executor);
        // Holds back every answer until all 80 requests have arrived, so they are certain to be in
        // flight together. The timer keeps the loops free to take in the rest.
        while (arrived < burst) {
            tick.expires_after(std::chrono::milliseconds(1));
            co_await tick.async_wait(asio::use_awaitable);
        }
        co_await w.write("done");
    });
    router->handle("/alone", [](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.write("done"); });
    ServerSettings settings;
    // Only a pointer is handed over, so `memory` is declared before the server and outlives it.
    settings.memoryReturn = &memory;
    TestServer server(router, settings);
    const auto lanePolled = [&lane] {
        // An io_context that has run out of work is stopped, and would run nothing more without a
        // restart.
        lane.restart();
        lane.poll();
    };

    for (int i = 0; i < burst; ++i) {
        // Each answer is read before the next request is sent, so as many requests as in the burst
        // pass without ever overlapping.
        EXPECT_EQ(test::roundTrip(server.port(), "GET /alone HTTP/1.1\r\nHost: x\r\n\r\n").body(), "done");
    }
    lanePolled();
    EXPECT_EQ(trims, 0);

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < burst; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        // All requests are sent before any answer is read: waiting for the first answer here would
        // block for good, as it needs the other 79.
        clients.back()->send("GET /together HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (auto& client : clients) {
        EXPECT_EQ(client->read().body(), "done");
    }
    // The last connection may turn idle shortly after its client has read the answer, so the lane
    // is polled until the trim shows.
    EXPECT_TRUE(test::waitFor([&] {
        lanePolled();
        return trims == 1;
    }));
    server.stop();
    lanePolled();
    // Closing the connections at the stop must not ask for a second trim.
    EXPECT_EQ(trims, 1);
}

}  // namespace
}  // namespace bootgate::server
