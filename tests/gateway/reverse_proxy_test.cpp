// The relay between a real client socket, the gateway's server and a
// recording fixture backend.
#include "gateway/reverse_proxy.hpp"

#include <zlib.h>

#include <array>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "client/transport.hpp"
#include "runtime/nothrow_awaitable.hpp"
#include "server/request.hpp"
#include "server/response_writer.hpp"
#include "support/fd_capture.hpp"
#include "support/fixture_backend.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace bootgate::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using test::RawClient;

// Packs all the data in one deflate call, which works because the output has room for the worst
// case; with less, Z_FINISH would stop early and the stream would lack its end.
std::string gzipped(const std::string& data)
{
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write the gzip wrapper in place of its own, as
    // Content-Encoding: gzip demands.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, data.size()) + 32, '\0');
    // zlib's input pointer is not const by default, though deflate does not write through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Answers every request on a connection with the same bytes.
test::FixtureBackend::ConnectionHandler answerEach(std::string response, test::FixtureBackend*& self)
{
    // Refers to the caller's pointer instead of copying it, because the handler is made before the
    // backend exists: the pointer is still null here and must be set before the first connection.
    // The variable behind it has to outlive the handler.
    return [response, &self](tcp::socket& socket) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        while (co_await self->readRequest(socket, buffer)) {
            if (co_await test::writeRaw(socket, response)) {
                co_return;
            }
        }
    };
}

// Reads a request head byte by byte, leaving its body on the socket; empty when the connection
// ends first.
asio::awaitable<std::string> readHeadOnly(tcp::socket& socket)
{
    std::string head;
    char byte;
    while (!head.ends_with("\r\n\r\n")) {
        // One byte at a time, as a larger read could take body bytes along with the head, and a
        // later read of the body from the socket would wait for them in vain.
        const auto [ec, received] = co_await socket.async_read_some(asio::buffer(&byte, 1), nothrowAwaitable);
        if (ec) {
            // A head that was only begun is dropped too, so callers have a single case to check:
            // empty means there is no request.
            co_return std::string();
        }
        head += byte;
    }
    co_return head;
}

// Holds a scripted backend and a gateway in front of it. A test calls start or startAnswering
// first and then talks to port(). The gateway's handler looks up the transport and the address
// through this object at every request, so both must stay in place while the server runs.
class ReverseProxyTest : public ::testing::Test {
protected:
    // Starts a backend scripted by `handler`, and a gateway relaying every request to it.
    void start(test::FixtureBackend::ConnectionHandler handler)
    {
        // The backend comes first, because its port is not known until it exists and the gateway's
        // target is taken from it.
        backend = std::make_unique<test::FixtureBackend>(std::move(handler));
        address = {backend->host(), backend->port()};
        startGateway();
    }

    void startGateway()
    {
        auto router = std::make_shared<server::Router>();
        router->handleOthers([this](server::ResponseWriter& w, server::Request& r) {
            return gateway::proxyRequest(w, r, *transport, address);
        });
        server = std::make_unique<test::TestServer>(router);
        // May follow the server, since the handler does not touch it before a request comes, and
        // no test sends one until this has returned.
        transport = std::make_unique<client::HttpTransport>();
    }

    void startAnswering(std::string response)
    {
        start(answerEach(std::move(response), self));
        // Set after start, which creates the backend. The handler does not miss it, as the gateway
        // has no reason to connect before the test's first request.
        self = backend.get();
    }

    // Tests whose handlers use local variables call this themselves, and GoogleTest calls it again
    // afterwards. The second call finds null pointers and does nothing.
    void TearDown() override
    {
        if (server) {
            // The server stops before the transport goes, because its handlers send through it.
            server->stop();
        }
        transport.reset();
        server.reset();
        // Handlers reach the backend through this fixture's pointer to it.
        if (backend) {
            backend->stop();
        }
        backend.reset();
    }

    unsigned short port() const { return server->port(); }

    // Points at the same backend as `backend`, for the handlers made by answerEach; it stays null
    // in tests that call start directly.
    test::FixtureBackend* self = nullptr;
    std::unique_ptr<test::FixtureBackend> backend;
    std::unique_ptr<test::TestServer> server;
    std::unique_ptr<client::HttpTransport> transport;
    gateway::BackendSettings address;
};

// The rules themselves are request_rewrite_test's; this is their wiring: what
// the backend receives is the rewritten request.
TEST_F(ReverseProxyTest, RewritesTheRequestForTheBackend)
{
    startAnswering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    RawClient client(port());
    // The target holds an encoded slash, an empty parameter, an invalid escape and a trailing
    // semicolon, all of which a parse and rebuild could change. Connection names X-Private, which
    // must go no further, and `close` concerns the client's connection alone.
    client.send(
        "GET /a%2Fb/c?x=%2F&&y=%zz; HTTP/1.1\r\nHost: example.com\r\nX-Forwarded-For: 10.0.0.1\r\n"
        "Connection: close, X-Private\r\nX-Private: 1\r\nX-Public: 2\r\n\r\n");
    EXPECT_EQ(client.read().result_int(), 200);
    const auto received = backend->requests().back().parsed;
    EXPECT_EQ(received.target(), "/a%2Fb/c?x=%2F&&y=%zz;");
    EXPECT_EQ(received.version(), 11);
    EXPECT_EQ(received["Host"], "127.0.0.1:" + backend->port());
    // The second address is the test's own client, which connects over loopback.
    EXPECT_EQ(received["X-Forwarded-For"], "10.0.0.1, 127.0.0.1");
    EXPECT_EQ(received["X-Public"], "2");
    EXPECT_EQ(received["Accept-Encoding"], "gzip");
    EXPECT_EQ(received.count("X-Private"), 0u);
    EXPECT_EQ(received.count("Connection"), 0u);
}

TEST_F(ReverseProxyTest, StreamsBodiesBothWays)
{
    start([this](tcp::socket& socket) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        while (auto request = co_await backend->readRequest(socket, buffer)) {
            const std::string& body = request->parsed.body();
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
            if (co_await test::writeRaw(socket, answer)) {
                co_return;
            }
        }
    });
    // 5 MiB with a pattern that repeats every 251 bytes, which does not divide the usual buffer
    // sizes, so a lost or swapped piece shows. The byte at 65536, for one, is 65536 * 7 % 251 =
    // 175, while the one at 0 is 0.
    std::string big(5 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7 % 251);
    }

    RawClient client(port());
    // The whole body can be sent before anything is read, because the backend does not answer
    // until it has the full request.
    client.send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
    EXPECT_EQ(client.read().body(), big);

    std::string chunked = "PUT /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t offset = 0; offset < big.size(); offset += 100000) {
        std::size_t size = std::min<std::size_t>(100000, big.size() - offset);
        // Chunk sizes are in hexadecimal: 52 chunks of 100000 bytes (186a0) and a last one of
        // 42880 (a780).
        chunked += (std::ostringstream() << std::hex << size).str() + "\r\n" + big.substr(offset, size) + "\r\n";
    }
    client.send(chunked + "0\r\n\r\n");
    EXPECT_EQ(client.read().body(), big);
    // The body must go on as chunked, since the gateway cannot name its length without holding all
    // of it first.
    EXPECT_NE(backend->requests().back().raw.find("Transfer-Encoding: chunked"), std::string::npos);

    client.send("POST /empty HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(client.read().body(), "");
    // Each POST takes a connection of its own; the PUT reuses the first one's.
    EXPECT_EQ(backend->connectionsAcceptedOnceAt(2u), 2u);
}

TEST_F(ReverseProxyTest, DecodesGzipOnlyWhenTheRelayAskedForIt)
{
    const std::string text(100000, 'z');
    const std::string packed = gzipped(text);
    // The backend gives the same packed answer to both requests below; what differs is who asked
    // for gzip.
    startAnswering("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\nContent-Length: " +
                   std::to_string(packed.size()) + "\r\n\r\n" + packed);
    auto decoded = test::roundTrip(port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(decoded.body(), text);
    EXPECT_EQ(decoded.count(beast::http::field::content_encoding), 0u);
    // The backend's length counted the packed bytes and would be wrong for the 100,000 decoded
    // ones, so it must be gone along with the encoding.
    EXPECT_EQ(decoded.count(beast::http::field::content_length), 0u);

    // Now the client names gzip itself, so the packed bytes and their label must arrive untouched.
    auto raw = test::roundTrip(port(), "GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(raw.body(), packed);
    EXPECT_EQ(raw[beast::http::field::content_encoding], "gzip");
}

TEST_F(ReverseProxyTest, PassesTrailersInterimAnswersAndSniffedTypes)
{
    start([this](tcp::socket& socket) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        while (auto request = co_await backend->readRequest(socket, buffer)) {
            std::string target(request->parsed.target());
            std::string answer;
            if (target == "/trailers") {
                answer =
                    "HTTP/1.1 200 OK\r\nTrailer: X-Checksum\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "4\r\nbody\r\n0\r\nX-Checksum: 99\r\n\r\n";
            } else if (target == "/early-hints") {
                // Two interim answers and the final one in a single write: the relay has to take
                // them apart and pass them on in their order.
                answer =
                    "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                    "HTTP/1.1 103 Early Hints\r\nLink: </b.js>; rel=preload\r\n\r\n"
                    "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone";
            } else {
                answer =
                    "HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Length: "
                    "17\r\n\r\n<html><p>hi</html>";
            }
            if (co_await test::writeRaw(socket, answer)) {
                co_return;
            }
        }
    });
    RawClient client(port());
    // TE: trailers tells the backend that the client takes trailers.
    client.send("GET /trailers HTTP/1.1\r\nHost: h\r\nTE: trailers\r\n\r\n");
    auto withTrailer = client.read();
    EXPECT_EQ(withTrailer.body(), "body");
    // Beast's parser adds trailer fields to the message's other fields, which is why the trailer
    // is looked up like a head field.
    EXPECT_EQ(withTrailer["X-Checksum"], "99");

    client.send("GET /early-hints HTTP/1.1\r\nHost: h\r\n\r\n");
    auto first = client.read();
    auto second = client.read();
    EXPECT_EQ(first.result_int(), 103);
    EXPECT_EQ(first[beast::http::field::link], "</a.css>; rel=preload");
    EXPECT_EQ(second[beast::http::field::link], "</b.js>; rel=preload");
    EXPECT_EQ(client.read().body(), "done");

    client.send("GET /page HTTP/1.1\r\nHost: h\r\n\r\n");
    auto page = client.read();
    // The backend named no type, so this one was derived from the start of the body. Its Date, on
    // the other hand, is passed on and not replaced by the gateway's.
    EXPECT_EQ(page[beast::http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(page[beast::http::field::date], "Mon, 01 Jan 2024 00:00:00 GMT");
}

TEST_F(ReverseProxyTest, WaitsForTheBackendsContinueBeforeSendingTheBody)
{
    start([](tcp::socket& socket) -> asio::awaitable<void> {
        if ((co_await readHeadOnly(socket)).empty()) {
            co_return;
        }
        // Says 100 before reading any of the body, so the client's five bytes are sent in answer
        // to it.
        co_await test::writeRaw(socket, "HTTP/1.1 100 Continue\r\n\r\n");
        std::string body(5, '\0');
        co_await asio::async_read(socket, asio::buffer(body), asio::use_awaitable);
        co_await test::writeRaw(socket, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + body);
    });
    RawClient client(port());
    client.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The body is held back until the 100 is here. If it were not passed on, the client would wait
    // for it and the backend for the body.
    EXPECT_EQ(client.read().result_int(), 100);
    client.send("hello");
    EXPECT_EQ(client.read().body(), "hello");
}

TEST_F(ReverseProxyTest, FlushesEventStreamsAndUndeclaredLengthsPieceByPiece)
{
    // Written by the test's thread and read by the backend's, hence atomic.
    std::atomic<bool> firstSeen{false};
    start([&firstSeen](tcp::socket& socket) -> asio::awaitable<void> {
        const std::string head = co_await readHeadOnly(socket);
        if (head.empty()) {
            co_return;
        }
        const bool events = head.starts_with("GET /events");
        // Each piece is 11 bytes long, so the event stream declares 22. The other answer has no
        // length at all and ends when the handler returns and the connection closes.
        co_await test::writeRaw(socket, events ? "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                                 "Content-Length: 22\r\n\r\ndata: one\n\n"
                                               : "HTTP/1.1 200 OK\r\n\r\ndata: one\n\n");
        // The second piece waits until the client has the first one. The wait holds the backend's
        // thread, which has no other connection to serve meanwhile.
        test::waitFor([&firstSeen] { return firstSeen.load(); }, std::chrono::seconds(5));
        co_await test::writeRaw(socket, "data: two\n\n");
    });
    for (std::string path : {"/events", "/undeclared"}) {
        SCOPED_TRACE(path);
        // Must be cleared before the request goes out, or the backend would find it set by the
        // path before and send its second piece at once.
        firstSeen = false;
        RawClient client(port());
        client.send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
        beast::http::response_parser<beast::http::string_body> parser;
        beast::flat_buffer buffer;
        beast::http::read_header(client.socket(), buffer, parser);
        // Reads piece by piece and stops at the first event. Asking for the whole answer would
        // wait for the second piece, which the backend holds back until firstSeen is set.
        while (parser.get().body().find("data: one\n\n") == std::string::npos) {
            beast::http::read_some(client.socket(), buffer, parser);
        }
        firstSeen = true;
        beast::http::read(client.socket(), buffer, parser);
        EXPECT_EQ(parser.get().body(), "data: one\n\ndata: two\n\n");
    }
}

TEST_F(ReverseProxyTest, RelaysWebSocketsUntilEitherSideCloses)
{
    std::atomic<bool> backendSawClose{false};
    start([&backendSawClose](tcp::socket& socket) -> asio::awaitable<void> {
        // The stream borrows the connection's socket and does not own it. async_accept then reads
        // the upgrade request itself, so readRequest is not used and the backend records nothing
        // here.
        websocket::stream<tcp::socket&> ws(socket);
        co_await ws.async_accept(asio::use_awaitable);
        beast::flat_buffer buffer;
        for (;;) {
            boost::system::error_code ec;
            // A close frame and a connection that breaks off both come back as an error here, so
            // either counts as the client's close.
            co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                backendSawClose = true;
                co_return;
            }
            const std::string message = beast::buffers_to_string(buffer.data());
            // The next read appends to the buffer, so the message has to be taken out first or the
            // echoes would run together.
            buffer.consume(buffer.size());
            if (message == "bye") {
                // Closes by the WebSocket handshake, so the close frame has to travel through the
                // relay to the client.
                co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
                co_return;
            }
            ws.text(true);
            co_await ws.async_write(asio::buffer("echo: " + message), asio::use_awaitable);
        }
    });
    asio::io_context io;
    for (bool clientCloses : {true, false}) {
        SCOPED_TRACE(clientCloses ? "client closes" : "backend closes");
        backendSawClose = false;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
        ws.handshake("gateway.test", "/socket");
        beast::flat_buffer buffer;
        // The second message is far longer than a usual read buffer, so it crosses the relay in
        // several pieces and must come out whole.
        for (std::string message : {std::string("one"), std::string(200000, 'x')}) {
            ws.write(asio::buffer(message));
            ws.read(buffer);
            EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo: " + message);
            buffer.consume(buffer.size());
        }
        if (clientCloses) {
            // Drops the TCP connection without a close frame; the backend learns of it only if the
            // gateway closes its side in turn.
            ws.next_layer().close();
            EXPECT_TRUE(test::waitFor([&] { return backendSawClose.load(); }, std::chrono::seconds(5)));
        } else {
            ws.write(asio::buffer(std::string("bye")));
            boost::system::error_code ec;
            ws.read(buffer, ec);
            // This error stands for a completed closing handshake. A connection that was merely
            // cut would give a different one.
            EXPECT_EQ(ec, websocket::error::closed);
        }
    }
}

// Bytes that no shift of a 64 KiB piece repeats, so a lost, doubled or
// reordered piece shows.
std::string tunnelPattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The second term changes with every 64 KiB: the byte at 0 is 0, the one at 65536 is 25 ^
        // 1 = 24.
        bytes[i] = static_cast<char>((i % 251) ^ (i >> 16));
    }
    return bytes;
}

TEST_F(ReverseProxyTest, CarriesLargeSwitchedStreamsExactlyBothWaysToASlowReader)
{
    constexpr std::size_t streamBytes = 4 << 20;
    const std::string pattern = tunnelPattern(streamBytes);
    std::atomic<bool> uploadExact{false};
    start([&](tcp::socket& socket) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        if (!co_await backend->readRequest(socket, buffer)) {
            co_return;
        }
        // The head and the stream leave in one write, so the gateway is likely to read stream
        // bytes along with the head, and they must not get lost between its parser and the tunnel.
        // The backend reads nothing until all 4 MiB are written.
        co_await test::writeRaw(
            socket, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: bytes\r\n\r\n" + pattern);
        std::string received(streamBytes, '\0');
        boost::system::error_code ec;
        co_await asio::async_read(socket, asio::buffer(received), asio::redirect_error(asio::use_awaitable, ec));
        uploadExact = !ec && received == pattern;
    });

    asio::io_context io;
    tcp::socket client(io);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
    asio::write(client, asio::buffer(std::string("GET /stream HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\n"
                                                 "Upgrade: bytes\r\n\r\n")));
    // Nothing is read until the gateway finds the client's socket full.
    ASSERT_TRUE(test::waitUntilReceiveQueueIsFull(client));
    boost::system::error_code uploadError;
    // The upload needs a thread of its own: the backend starts reading once its own stream is out,
    // which takes this thread emptying the client's socket. Writing first and reading later on one
    // thread could leave both ends waiting for each other.
    std::thread upload([&] { asio::write(client, asio::buffer(pattern), uploadError); });
    std::string received;
    std::array<char, 65536> piece;
    boost::system::error_code ec;
    while (!ec) {
        const std::size_t n = client.read_some(asio::buffer(piece), ec);
        received.append(piece.data(), n);
        const auto headEnd = received.find("\r\n\r\n");
        // The 4 stands for the blank line's bytes, so the difference counts stream bytes only. The
        // loop stops by count and does not need the connection to close.
        if (headEnd != std::string::npos && received.size() - headEnd - 4 >= streamBytes) {
            break;
        }
    }
    // The thread writes uploadError, so it has to end before that is read.
    upload.join();
    EXPECT_FALSE(uploadError) << uploadError.message();
    const auto headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_TRUE(received.starts_with("HTTP/1.1 101 ")) << received.substr(0, headEnd);
    // Compares to the end, so surplus bytes fail as well. EXPECT_TRUE keeps a mismatch from
    // printing megabytes of pattern.
    EXPECT_TRUE(received.compare(headEnd + 4, std::string::npos, pattern) == 0);
    // The client may have everything while the backend is still reading the last of the upload, so
    // its verdict is waited for.
    EXPECT_TRUE(test::waitFor([&] { return uploadExact.load(); }, std::chrono::seconds(5)));
}

TEST_F(ReverseProxyTest, RefusesProtocolSwitchesThatDoNotMatch)
{
    start([this](tcp::socket& socket) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        auto request = co_await backend->readRequest(socket, buffer);
        if (!request) {
            co_return;
        }
        // The backend switches whatever was asked: to a name with non-ASCII bytes for "/invalid",
        // and to h2c otherwise.
        std::string protocol = request->parsed.target() == "/invalid" ? "w\xc3\xa9" : "h2c";
        co_await test::writeRaw(
            socket, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " + protocol + "\r\n\r\n");
    });
    struct Case {
        std::string target, protocol, logged;
    };
    // `protocol` is used by the "/client" case alone; the other two ask for websocket. In that
    // case the message must blame the client's own request, and the 0xff byte must be logged as
    // the four characters \xff.
    const Case cases[] = {
        {"/mismatch", "", "backend tried to switch protocol \"h2c\" when \"websocket\" was requested"},
        {"/invalid", "", "backend tried to switch to invalid protocol \"w\xc3\xa9\""},
        {"/client", "web\xff", "client tried to switch to invalid protocol \"web\\xff\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Made anew for each case and before the request, so that the text checked below comes
        // from this case.
        test::FdCapture standardError(STDERR_FILENO);
        const std::string asked = c.target == "/client" ? c.protocol : "websocket";
        auto response = test::roundTrip(port(), "GET " + c.target +
                                                    " HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\n"
                                                    "Upgrade: " +
                                                    asked + "\r\n\r\n");
        EXPECT_EQ(response.result_int(), 502);
        // The refusal has an empty body and no type, so neither the backend's head nor the reason
        // reaches the client; the reason is in the log.
        EXPECT_EQ(response[beast::http::field::content_length], "0");
        EXPECT_EQ(response.count(beast::http::field::content_type), 0u);
        EXPECT_NE(standardError.text().find("http: proxy error: " + c.logged), std::string::npos)
            << standardError.text();
    }
}

// A switch takes both sockets over, so it may only come when the client asked
// for it and nothing of its request is still being read.
TEST_F(ReverseProxyTest, RefusesASwitchNobodyAskedForOrBeforeTheBodyIsIn)
{
    start([this](tcp::socket& socket) -> asio::awaitable<void> {
        // Answers as soon as the head is in, without waiting for a body.
        const std::string head = co_await readHeadOnly(socket);
        if (head.empty()) {
            co_return;
        }
        co_await test::writeRaw(
            socket, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
        // Bytes of the protocol nobody agreed on, right behind the head. The client must not find
        // them in its answer.
        co_await test::writeRaw(socket, "echo");
        co_await test::readUntilClosed(socket);
    });
    struct Case {
        std::string name, request, logged;
    };
    // The first case has the start of another request waiting behind the first, which a tunnel
    // would carry off as stream bytes. The second sends one chunk of one byte and no final chunk,
    // so its body is still open when the 101 comes.
    const Case cases[] = {
        {"no switch asked for", "GET /plain HTTP/1.1\r\nHost: h\r\n\r\nGET /next",
         "backend tried to switch protocol \"websocket\" when \"\" was requested"},
        {"body still coming",
         "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nTransfer-Encoding: "
         "chunked\r\n\r\n"
         "1\r\na\r\n",
         "backend switched protocols before the request body was sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FdCapture standardError(STDERR_FILENO);
        RawClient client(port());
        client.send(c.request);
        const auto response = client.read();
        EXPECT_EQ(response.result_int(), 502);
        if (c.name == "body still coming") {
            // The rest of the body is read past, and the next request is served as such.
            client.send("0\r\n\r\nGET /after HTTP/1.1\r\nHost: h\r\n\r\n");
            // This is a 502 again because the backend answers "/after" with the same switch, this
            // time unasked. What matters is that an answer comes at all: the zero chunk ended the
            // old body and the GET was read as a request.
            EXPECT_EQ(client.read().result_int(), 502);
        }
        EXPECT_NE(standardError.text().find("http: proxy error: " + c.logged), std::string::npos)
            << standardError.text();
    }
}

// An answer that breaks off is never delivered as a whole one: when its head
// had not gone out yet, the client gets 502, never an empty 200; once it had,
// the connection closes before the answer's end.
TEST_F(ReverseProxyTest, NeverCompletesAnAnswerThatBrokeOff)
{
    struct Case {
        std::string name, answer;
        // Whether the client has the answer's head by the time it breaks off. Until then the
        // gateway can still say 502; after that, closing early is the one sign left.
        bool headSent;
    };
    // The first two answers end before any body byte, so nothing has been passed on. The third
    // delivers its two bytes, then fails at a trailer field too long to hold.
    const Case cases[] = {
        {"chunked head, then closed", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false},
        {"gzip head, then closed", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 100\r\n\r\n", false},
        {"a trailer field over 64 KiB",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX: " + std::string(70000, 't') +
             "\r\n\r\n",
         true},
    };
    // Each case's answer is chosen by the request's target, so that the
    // backend's thread shares nothing with the test's.
    std::vector<std::string> answers;
    for (const auto& c : cases) {
        answers.push_back(c.answer);
    }
    start([this, answers](tcp::socket& socket) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        auto request = co_await backend->readRequest(socket, buffer);
        if (!request) {
            co_return;
        }
        const std::string target(request->parsed.target());
        if (target == "/silent") {
            co_await test::readUntilClosed(socket);
            co_return;
        }
        // The target is the case's index, so "/2" picks the third answer.
        const std::string& answer = answers.at(std::stoul(target.substr(1)));
        // In two writes, so that the parser has started on the answer before the rest comes.
        co_await test::writeRaw(socket, std::string_view(answer).substr(0, answer.size() / 2));
        co_await test::writeRaw(socket, std::string_view(answer).substr(answer.size() / 2));
    });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        RawClient client(port());
        // With Connection: close the gateway closes after a complete answer too, so readAll
        // returns in every case and the bytes alone tell how the answer ended.
        client.send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        const std::string received = client.readAll();
        if (!cases[i].headSent) {
            EXPECT_TRUE(received.starts_with("HTTP/1.1 502 ")) << received.substr(0, 200);
            continue;
        }
        EXPECT_TRUE(received.starts_with("HTTP/1.1 200 ")) << received.substr(0, 200);
        // The zero chunk is what ends a chunked answer; without it the client knows that the
        // answer is not whole.
        EXPECT_EQ(received.find("0\r\n\r\n"), std::string::npos) << received.substr(0, 200);
    }
    // A client that half-closes while its answer is pending gets none either.
    RawClient client(port());
    client.send("GET /silent HTTP/1.1\r\nHost: h\r\n\r\n");
    // The client can still read after this, so the empty result shows that the gateway sent
    // nothing, not even a 502.
    client.socket().shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(client.readAll(), "");
}

// A head field over what a field can hold, split over two reads: 502, and the
// process goes on.
TEST_F(ReverseProxyTest, AnswersBadGatewayToAnOverlongAnswerField)
{
    start([this](tcp::socket& socket) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        if (!co_await backend->readRequest(socket, buffer)) {
            co_return;
        }
        const std::string head =
            "HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'a') + "\r\nContent-Length: 2\r\n\r\nok";
        // Cut inside the long value: the first part is still within what a field can hold, and the
        // limit is passed with the second.
        co_await test::writeRaw(socket, std::string_view(head).substr(0, 40000));
        co_await test::writeRaw(socket, std::string_view(head).substr(40000));
    });
    test::FdCapture standardError(STDERR_FILENO);
    EXPECT_EQ(test::roundTrip(port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n").result_int(), 502);
    EXPECT_NE(standardError.text().find("field too large"), std::string::npos) << standardError.text();
}

// An answer head many times one head read (4 KiB), trickling in a little at
// a time with the body right behind it: the head is taken whole across reads
// and relayed field for field, the body after it.
TEST_F(ReverseProxyTest, RelaysAnAnswerHeadLargerThanOneRead)
{
    // Both values together make the head large, yet each stays below the 64 KiB a field can hold,
    // so this head must be accepted.
    const std::string cookie(30000, 'c');
    const std::string longer(20000, 'l');
    start([this, cookie, longer](tcp::socket& socket) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        if (!co_await backend->readRequest(socket, buffer)) {
            co_return;
        }
        const std::string bytes = "HTTP/1.1 200 OK\r\nSet-Cookie: a=" + cookie + "\r\nX-Longer: " + longer +
                                  "\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
        // The answer is 50,097 bytes long and takes 17 writes. The last, of 2,097 bytes, holds the
        // end of the head and the whole body, so the reader has to keep what follows the blank
        // line.
        for (std::size_t at = 0; at < bytes.size(); at += 3000) {
            co_await test::writeRaw(socket, std::string_view(bytes).substr(at, 3000));
        }
    });
    const auto answer = test::roundTrip(port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(answer.result_int(), 200);
    EXPECT_EQ(answer[beast::http::field::set_cookie], "a=" + cookie);
    EXPECT_EQ(answer["X-Longer"], longer);
    EXPECT_EQ(answer.body(), "hello");
}

// The backend says 100, then answers at once with the start of a chunked
// body, then reads the upload: the upload goes on after the answer's head
// is out, and the answer completes.
TEST_F(ReverseProxyTest, UploadsAfterTheAnswersHeadWhenTheClientExpectedContinue)
{
    const std::string upload(300000, 'u');
    // Counted on the backend's thread and compared on the test's.
    std::atomic<std::size_t> uploaded{0};
    start([&](tcp::socket& socket) -> asio::awaitable<void> {
        const std::string head = co_await readHeadOnly(socket);
        if (head.empty()) {
            co_return;
        }
        // The interim answer, the real head and the first chunk go out together, before a single
        // byte of the upload has been read.
        co_await test::writeRaw(socket,
                                "HTTP/1.1 100 Continue\r\n\r\n"
                                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
        std::vector<char> piece(65536);
        // Counts what arrives and stops at the full size. On an error the handler leaves without
        // the last chunk, so the answer would stay incomplete.
        while (uploaded < upload.size()) {
            boost::system::error_code ec;
            uploaded +=
                co_await socket.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                co_return;
            }
        }
        // The answer's end depends on the whole upload having arrived. A relay that stopped
        // uploading at the answer's head would never get this far.
        co_await test::writeRaw(socket, "4\r\ndone\r\n0\r\n\r\n");
    });
    RawClient client(port());
    client.send("POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: " +
                std::to_string(upload.size()) + "\r\n\r\n");
    EXPECT_EQ(client.read().result_int(), 100);
    // The client sends everything before it reads the answer, so the answer's start waits at the
    // client's end meanwhile.
    client.send(upload);
    const auto answer = client.read();
    EXPECT_EQ(answer.result_int(), 200);
    EXPECT_EQ(answer.body(), "firstdone");
    EXPECT_EQ(uploaded, upload.size());
}

// Reads `size` bytes of a request body left on the socket; false when the connection ends first.
asio::awaitable<bool> readBodyBytes(tcp::socket& socket, std::size_t size)
{
    std::vector<char> body(size);
    boost::system::error_code ec;
    // Fills the whole buffer or reports an error, so a connection that ends early gives false even
    // if part of the body came. A size of 0 succeeds without waiting.
    co_await asio::async_read(socket, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// Gives 0 for a head without the field, for which readBodyBytes then has nothing to wait for.
std::size_t declaredLength(const std::string& head)
{
    static const std::regex length(R"(Content-Length: (\d+))");
    std::smatch found;
    return std::regex_search(head, found, length) ? std::stoul(found[1]) : 0;
}

// A request whose connection broke goes again only by RFC 9112's rule: on a
// reused connection before any answer, and then only when it is idempotent
// and all of it can be sent again. The backend's count of what it received
// tells whether a request went twice.
TEST_F(ReverseProxyTest, SendsARequestAgainOnlyWhenThatCannotDoubleItsEffect)
{
    // Where the backend drops the connection the first time it receives a case's request. A second
    // receipt is answered normally.
    enum class Break { afterHead, after70KiBOfBody, afterBody, midAnswer };
    struct Case {
        std::string name, method;
        std::size_t bodySize;
        bool bodyInTwoParts;  // the second part only once the backend has broken off
        Break where;
        unsigned status;
        int receipts;
    };
    // A status of 200 goes with two receipts and 502 with one. GET and PUT are sent again, unless
    // the answer had begun or the body outgrew what the gateway keeps; POST is not sent again, as
    // the backend may already have acted on it.
    const Case cases[] = {
        {"GET, closed after its head", "GET", 0, false, Break::afterHead, 200, 2},
        {"PUT, closed after its body", "PUT", 5, false, Break::afterBody, 200, 2},
        {"PUT, closed while its body is still coming", "PUT", 10, true, Break::afterHead, 200, 2},
        {"PUT, closed after more body than is kept", "PUT", 100 * 1024, false, Break::after70KiBOfBody, 502, 1},
        {"GET, closed in the middle of the answer", "GET", 0, false, Break::midAnswer, 502, 1},
        {"POST, closed after its body", "POST", 5, false, Break::afterBody, 502, 1},
        {"POST, closed while its body is still coming", "POST", 10, true, Break::afterHead, 502, 1},
    };
    std::atomic<int> receipts{0};
    std::atomic<Break> where{Break::afterHead};
    start([&](tcp::socket& socket) -> asio::awaitable<void> {
        for (;;) {
            const std::string head = co_await readHeadOnly(socket);
            if (head.empty()) {
                co_return;
            }
            // Left out of the count, and the connection stays open afterwards, so that the gateway
            // can use it for the request under test.
            if (head.starts_with("GET /warm ")) {
                co_await test::writeRaw(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                continue;
            }
            const std::size_t length = declaredLength(head);
            // The first receipt breaks off by returning, which ends the connection. A repeated
            // request skips this and gets "again", so a 200 shows that the second sending carried
            // the full body.
            if (++receipts == 1) {
                switch (where.load()) {
                case Break::afterHead: co_return;
                case Break::after70KiBOfBody: co_await readBodyBytes(socket, 70 * 1024); co_return;
                case Break::afterBody: co_await readBodyBytes(socket, length); co_return;
                // Even an unfinished head counts as an answer begun, after which the request must
                // not go out again.
                case Break::midAnswer: co_await test::writeRaw(socket, "HTTP/1.1 200 OK\r\nContent-Le"); co_return;
                }
            }
            if (!co_await readBodyBytes(socket, length)) {
                co_return;
            }
            co_await test::writeRaw(socket, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain");
        }
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receipts = 0;
        where = c.where;
        // A pooled connection for the request to take, if it may take one:
        // asked for on the same client connection, so on the same loop.
        RawClient client(port());
        // Without this the request would go out on a new connection, where a break is not followed
        // by a second try.
        client.send("GET /warm HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(client.read().result_int(), 200);
        const std::string body(c.bodySize, 'b');
        const std::size_t firstPart = c.bodyInTwoParts ? c.bodySize / 2 : c.bodySize;
        client.send(c.method + " /test HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(c.bodySize) +
                    "\r\n\r\n" + body.substr(0, firstPart));
        if (c.bodyInTwoParts) {
            // Waits until the backend has the request and is breaking off, then sends the rest. A
            // repeat of the PUT has to be put together from the five bytes already sent on and the
            // five still to come.
            EXPECT_TRUE(test::waitFor([&] { return receipts > 0; }, std::chrono::seconds(5)));
            client.send(body.substr(firstPart));
        }
        EXPECT_EQ(client.read().result_int(), c.status);
        // Tells a request that failed from one that was repeated and failed again, which the
        // status alone would not.
        EXPECT_EQ(receipts, c.receipts);
    }
    // The backend's handlers reach this test's counters: they stop before the counters go.
    TearDown();
}

// A long upload moves from socket to socket outside the request's parser;
// when the backend answers before taking it all, the rest of the body must
// still be read past by its length, so that the request after it is read as
// the next request, not as body bytes or from the body's middle.
TEST_F(ReverseProxyTest, StaysInStepWhenALongUploadIsCutShort)
{
    start([this](tcp::socket& socket) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        for (;;) {
            const std::string head = co_await readHeadOnly(socket);
            if (head.empty()) {
                co_return;
            }
            if (head.starts_with("POST ")) {
                // Answers at once, takes part of the body, and leaves.
                co_await test::writeRaw(socket, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n");
                // Taking a little of the body before leaving makes the upload break off under way,
                // not before it has begun.
                co_await readBodyBytes(socket, 1000);
                co_return;
            }
            // Reached on another connection: the handler returned on the one that carried the
            // upload, so the gateway has to open a new one for "/after".
            co_await test::writeRaw(socket, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
        }
    });
    // Of the 200 KiB, half is sent before the answer is read, so the 413 arrives with 100 KiB of
    // the declared length still missing.
    const std::string body(200 * 1024, 'x');
    RawClient client(port());
    client.send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body.substr(0, 100 * 1024));
    EXPECT_EQ(client.read().result_int(), 413);
    // The rest of the body, then a request, in one piece: the first byte of
    // "GET" must start a request.
    client.send(body.substr(100 * 1024) + "GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    const auto after = client.read();
    EXPECT_EQ(after.result_int(), 200);
    EXPECT_EQ(after.body(), "next");
}

TEST_F(ReverseProxyTest, AnswersBadGatewayWhenTheBackendIsGone)
{
    startAnswering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // The gateway keeps the address of a listener that has gone, so its attempt to connect fails.
    backend.reset();
    test::FdCapture standardError(STDERR_FILENO);
    auto response = test::roundTrip(port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(response.result_int(), 502);
    EXPECT_EQ(response[beast::http::field::content_length], "0");
    EXPECT_EQ(response.count(beast::http::field::content_type), 0u);
    EXPECT_EQ(response.body(), "");
    const std::string logged = standardError.text();
    // regex_match has to cover the whole text and the dot does not match a newline, so the failure
    // must be logged as exactly one line.
    EXPECT_TRUE(std::regex_match(logged, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: proxy error: .+\n)")))
        << logged;
}

TEST_F(ReverseProxyTest, ClosesTheClientWhenTheBackendBreaksOffMidBody)
{
    start([](tcp::socket& socket) -> asio::awaitable<void> {
        if ((co_await readHeadOnly(socket)).empty()) {
            co_return;
        }
        // Promises 100,000 bytes, sends 5,000 and closes by returning.
        co_await test::writeRaw(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'p'));
    });
    test::FdCapture standardError(STDERR_FILENO);
    RawClient client(port());
    client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // The head with its length is already out, so the answer cannot become a 502. Closing short of
    // the promised length is how the client learns that the body is incomplete.
    std::string received = client.readAll();
    EXPECT_NE(received.find("Content-Length: 100000"), std::string::npos);
    EXPECT_LT(received.size(), 100000u);
    EXPECT_NE(standardError.text().find("http: proxy error: reading the backend's body"), std::string::npos);
}

// A client that hangs up while the backend is silent, before its answer or in
// the middle of a quiet stream, frees the backend connection at once. What
// counts as a hang-up is the watch's rule (tests/server/hang_up_watch_test).
TEST_F(ReverseProxyTest, LetsTheBackendGoWhenTheClientHangsUp)
{
    struct Case {
        std::string name;
        bool answerStarted;
    };
    const Case cases[] = {
        {"before the answer", false},
        {"during a quiet event stream", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one turn of the loop, and the handler refers to it. That is why TearDown runs
        // at the end of the turn; the next one starts a new backend and gateway.
        std::atomic<bool> backendSawClose{false};
        start([&](tcp::socket& socket) -> asio::awaitable<void> {
            beast::flat_buffer buffer;
            if (!co_await backend->readRequest(socket, buffer)) {
                co_return;
            }
            if (c.answerStarted) {
                // One chunk of nine bytes, an event and its blank line, after which the stream
                // goes quiet without ending.
                co_await test::writeRaw(socket,
                                        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                        "Transfer-Encoding: chunked\r\n\r\n9\r\ndata: 1\n\n\r\n");
            }
            co_await test::readUntilClosed(socket);
            backendSawClose = true;
        });
        test::FdCapture standardError(STDERR_FILENO);
        {
            RawClient client(port());
            client.send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
            if (c.answerStarted) {
                std::string received;
                char piece[512];
                // Waits for the event itself, so that the client hangs up after the answer has
                // started to flow.
                while (received.find("data: 1") == std::string::npos) {
                    received.append(piece, client.socket().read_some(asio::buffer(piece)));
                }
                EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n"));
            }
            // The backend must have the request before the client leaves, or there would be no
            // backend connection to let go. The client hangs up when the block ends and destroys
            // it.
            ASSERT_TRUE(test::waitFor([&] { return !backend->requests().empty(); }));
        }
        EXPECT_TRUE(test::waitFor([&] { return backendSawClose.load(); }));
        // A client that leaves is ordinary and must not be logged as a proxy error.
        EXPECT_EQ(standardError.text(), "");
        TearDown();
    }
}

}  // namespace
}  // namespace bootgate::gateway
