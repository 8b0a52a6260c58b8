/*
 * Reads the requests of one connection in a loop, each in full before it is answered. Ordinary
 * paths go through answer(), which builds a complete response, and the loop goes on while
 * keep-alive holds. A request for /events or a WebSocket upgrade at /ws takes the connection over
 * for good. Failed reads and writes surface as exceptions from co_await, which leave the endless
 * loops of the helpers and end in serveConnection().
 */
#include "session.hpp"

#include <time.h>

#include <chrono>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "gzip.hpp"
#include "page.hpp"

namespace demo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

std::string timeOfDay()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Eight characters such as 09:05:07 and the terminator need 9 of the 16 bytes.
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// The view points into the request and must not outlive it. "/gzip?x=1" gives "/gzip"; without a
// question mark find() returns npos and substr() keeps the whole target.
std::string_view pathOf(const Request& request)
{
    const std::string_view target = request.target();
    return target.substr(0, target.find('?'));
}

Response makeResponse(const Request& request, http::status status, std::string_view contentType, std::string body)
{
    Response response{status, request.version()};
    response.set(http::field::server, "demo_backend");
    response.set(http::field::content_type, contentType);
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    // Sets Content-Length from the body, so the body has to be in place first.
    response.prepare_payload();
    return response;
}

Response answer(const Request& request)
{
    const std::string_view path = pathOf(request);
    if (path == "/") {
        return makeResponse(request, http::status::ok, "text/html; charset=utf-8",
                            homePage(request["X-Forwarded-For"]));
    }
    if (path == "/gzip") {
        // Compressed whatever the client accepts: the gateway asks for gzip on
        // behalf of clients that name no encoding, and decodes it for them.
        static const std::string compressed = gzipCompress(compressedText());
        Response response = makeResponse(request, http::status::ok, "text/plain; charset=utf-8", compressed);
        response.set(http::field::content_encoding, "gzip");
        response.set(http::field::vary, "Accept-Encoding");
        return response;
    }
    return makeResponse(request, http::status::not_found, "text/plain; charset=utf-8", "not found\n");
}

// One event a second, each carrying the time of day, until the client goes away.
asio::awaitable<void> streamClock(beast::tcp_stream& stream, const Request& request)
{
    // The deadline serveConnection() set for the request would otherwise cut the stream off after
    // two minutes.
    stream.expires_never();
    http::response<http::empty_body> response{http::status::ok, request.version()};
    response.set(http::field::server, "demo_backend");
    response.set(http::field::content_type, "text/event-stream");
    response.set(http::field::cache_control, "no-cache");
    // The length is not known in advance, so each event travels as a chunk of its own; only the
    // header is sent here.
    response.chunked(true);
    http::response_serializer<http::empty_body> serializer{response};
    co_await http::async_write_header(stream, serializer, use_awaitable);

    asio::steady_timer timer(stream.get_executor());
    for (;;) {
        // The empty line ends the event; without it the browser would keep waiting for more
        // fields.
        const std::string event = "data: " + timeOfDay() + "\n\n";
        co_await asio::async_write(stream, http::make_chunk(asio::buffer(event)), use_awaitable);
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(use_awaitable);
    }
}

// Sends every message back as it came, text as text and binary as binary.
asio::awaitable<void> echoWebSocket(beast::tcp_stream stream, const Request& request)
{
    // The WebSocket stream brings its own timeouts, set below, and the deadline of the TCP stream
    // must not run beside them.
    stream.expires_never();
    websocket::stream<beast::tcp_stream> socket(std::move(stream));
    socket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The upgrade request has already been read from the socket, so the handshake is completed
    // from that copy.
    co_await socket.async_accept(request, use_awaitable);
    beast::flat_buffer message;
    for (;;) {
        co_await socket.async_read(message, use_awaitable);
        socket.text(socket.got_text());
        co_await socket.async_write(message.data(), use_awaitable);
        // Reads append to the buffer, so without this the next echo would repeat the previous
        // message.
        message.consume(message.size());
    }
}

}  // namespace

asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket)
{
    beast::tcp_stream stream(std::move(socket));
    // Lives across rounds because a read may take in the start of the next request as well.
    beast::flat_buffer buffer;
    try {
        for (;;) {
            // Renewed each round: two minutes cover the wait for a request, reading it and writing
            // its answer.
            stream.expires_after(std::chrono::minutes(2));
            Request request;
            co_await http::async_read(stream, buffer, request, use_awaitable);
            if (websocket::is_upgrade(request) && pathOf(request) == "/ws") {
                // The stream is moved away here, so the loop cannot continue afterwards.
                co_await echoWebSocket(std::move(stream), request);
                co_return;
            }
            if (pathOf(request) == "/events") {
                co_await streamClock(stream, request);
                co_return;
            }
            Response response = answer(request);
            // A HEAD answer carries no body but states the length that GET would have sent.
            if (request.method() == http::verb::head) {
                const auto length = response.body().size();
                response.body().clear();
                response.content_length(length);
            }
            const bool keepAlive = response.keep_alive();
            co_await http::async_write(stream, response, use_awaitable);
            if (!keepAlive) {
                stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
                co_return;
            }
        }
    } catch (const boost::system::system_error&) {
        // The client went away, closed its WebSocket or sent something unreadable.
    }
}

}  // namespace demo
