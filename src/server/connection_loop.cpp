#include "server/connection_loop.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>

#include "http/framing_error.hpp"
#include "http/path_clean.hpp"
#include "runtime/deadline.hpp"
#include "runtime/nothrow_awaitable.hpp"
#include "runtime/receive_now.hpp"
#include "runtime/unexpected_failure.hpp"
#include "server/error_answers.hpp"
#include "server/head_checks.hpp"
#include "server/request.hpp"
#include "server/request_head_scanner.hpp"
#include "server/request_target.hpp"
#include "server/response_writer.hpp"

namespace bootgate::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t readChunk = 4096;

// Reads the rest of a body the handler left unread, so that its bytes are
// never taken for the next request. Gives up (and the connection is closed)
// beyond `limit` bytes.
asio::awaitable<bool> discardBody(Request& request, std::size_t limit)
{
    if (request.bodyComplete()) {
        co_return true;
    }
    if (request.bodyFailed()) {
        co_return false;
    }
    if (auto length = request.contentLength(); length && *length > limit) {
        co_return false;
    }
    char scratch[readChunk];
    std::size_t discarded = 0;
    while (!request.bodyComplete()) {
        const auto [ec, received] = co_await request.readBody(asio::buffer(scratch));
        discarded += received;
        if (ec || discarded > limit) {
            co_return false;
        }
    }
    co_return true;
}

enum class HeadOutcome { ready, closed, answered };

// Reads until the buffer holds a whole request head, answering framing errors.
asio::awaitable<HeadOutcome> readHead(InboundConnection& connection, RequestHeadScanner& scanner,
                                      const ServerSettings& settings)
{
    for (;;) {
        auto data = connection.buffer.data();
        switch (scanner.scan({static_cast<const char*>(data.data()), data.size()})) {
        case RequestHeadScanner::Result::complete:
            connection.buffer.consume(scanner.leadingBytes());
            co_return HeadOutcome::ready;
        case RequestHeadScanner::Result::malformed:
            co_await writeErrorAndClose(connection, 400);
            co_return HeadOutcome::answered;
        case RequestHeadScanner::Result::tooLarge:
            co_await writeErrorAndClose(connection, 431);
            co_return HeadOutcome::answered;
        case RequestHeadScanner::Result::needMore: break;
        }
        const std::size_t room =
            settings.maxRequestHeadBytes + 1 - std::min(connection.buffer.size(), settings.maxRequestHeadBytes);
        const auto [ec, received] = co_await connection.socket.async_read_some(
            connection.buffer.prepare(std::min(room, std::max(readChunk, connection.buffer.size()))), nothrowAwaitable);
        connection.buffer.commit(received);
        if (ec) {
            co_return HeadOutcome::closed;
        }
    }
}

enum class AfterRequest { serveNext, close };

// Parses the head the scanner found; 0, or the status that refuses it.
unsigned parseHead(InboundConnection& connection, const RequestHeadScanner& scanner, Request::Parser& parser,
                   const ServerSettings& settings)
{
    parser.header_limit(static_cast<std::uint32_t>(settings.maxRequestHeadBytes + 1));
    parser.body_limit(boost::none);
    error_code ec;
    auto data = connection.buffer.data();
    const std::size_t parsed = parser.put(asio::buffer(data.data(), scanner.headSize()), ec);
    if (ec == beast::http::error::header_limit || ec == http::FramingError::tooManyFields) {
        return 431;
    }
    if (ec == beast::http::error::bad_version) {
        return 505;
    }
    if (ec || !parser.is_header_done()) {
        return 400;
    }
    connection.buffer.consume(parsed);
    return 0;
}

// The route's answer, or the clean path's redirect, or 404.
asio::awaitable<void> answerRequest(ResponseWriter& writer, Request& request, const Target& target,
                                    const Router& router)
{
    std::string clean = http::cleanPath(target.path);
    if (clean != target.path) {
        if (!target.query.empty()) {
            (clean += '?') += target.query;
        }
        co_return co_await redirectToCleanPath(writer, request, std::move(clean));
    }
    const RouteHandler* route = router.find(target.path);
    if (!route) {
        writer.setStatus(404);
        co_await writer.write("404 page not found\n");
        co_return;
    }
    try {
        co_await (*route)(writer, request);
    } catch (...) {
        reportUnexpectedFailure("a request handler", std::current_exception());
        if (!writer.committed()) {
            writer.header().clear();
            writer.setStatus(500);
        } else {
            writer.abort();
        }
    }
}

// Ends the answer and reads past what is left of the request's body.
asio::awaitable<AfterRequest> endRequest(InboundConnection& connection, ResponseWriter& writer, Request& request,
                                         const ServerSettings& settings)
{
    if (request.bodyFailed() && !writer.committed()) {
        // The body broke off or was malformed before any answer went out.
        co_await writeErrorAndClose(connection, 400);
        co_return AfterRequest::close;
    }
    co_await writer.finish();
    if (!writer.keepAlive()) {
        co_return AfterRequest::close;
    }
    // A client that waits for "100 Continue" before sending its body, and was
    // never told to, may or may not send it now: only closing is unambiguous.
    if (request.expectsContinue() && request.hasBody() && !request.bodyComplete()) {
        co_return AfterRequest::close;
    }
    co_return co_await discardBody(request, settings.maxDiscardedBodyBytes) ? AfterRequest::serveNext
                                                                            : AfterRequest::close;
}

// Serves one request, phase by phase.
asio::awaitable<AfterRequest> serveRequest(InboundConnection& connection, const Router& router,
                                           const ServerSettings& settings)
{
    RequestHeadScanner scanner(settings.maxRequestHeadBytes);
    if (co_await readHead(connection, scanner, settings) != HeadOutcome::ready) {
        co_return AfterRequest::close;
    }
    Request::Parser parser;
    if (const unsigned refused = parseHead(connection, scanner, parser, settings)) {
        co_await writeErrorAndClose(connection, refused);
        co_return AfterRequest::close;
    }
    const auto& head = parser.get().base();
    const auto [refused, expectsContinue] = checkHead(head);
    if (refused) {
        co_await writeErrorAndClose(connection, refused);
        co_return AfterRequest::close;
    }
    const std::string_view target = head.target();
    const auto parts = target == "*" ? std::optional<Target>() : splitTarget(target);
    if (target == "*" ? head.method() != beast::http::verb::options : !parts) {
        co_await writeErrorAndClose(connection, 400);
        co_return AfterRequest::close;
    }
    ResponseWriter writer(connection, head.version(), head.method() == beast::http::verb::head, parser.keep_alive());
    Request request(connection, parser, writer, parts ? parts->path : std::string_view(),
                    parts ? parts->query : std::string_view(), expectsContinue);
    if (parts) {
        co_await answerRequest(writer, request, *parts, router);
    } else {
        writer.header().set(beast::http::field::content_length, "0");  // OPTIONS *
    }
    co_return co_await endRequest(connection, writer, request, settings);
}

// Half-closes, then drains what the client still sends for a moment, so that
// an answer sent before closing is not destroyed by a reset.
asio::awaitable<void> closeGently(tcp::socket& socket)
{
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
        co_return;
    }
    // Ends with whether the client closed within the bound.
    auto drain = [&socket]() -> asio::awaitable<bool> {
        char scratch[readChunk];
        for (std::size_t drained = 0; drained < 256 * 1024;) {
            const auto [readError, received] = co_await socket.async_read_some(asio::buffer(scratch), nothrowAwaitable);
            if (readError) {
                co_return true;
            }
            drained += received;
        }
        co_return false;
    };
    co_await beforeDeadline(drain(), socket, Clock::now() + std::chrono::seconds(1));
}

void serveWhenReadable(std::unique_ptr<InboundConnection> connection, std::shared_ptr<const Router> router,
                       ServerSettings settings);
void serveWhatWaits(std::unique_ptr<InboundConnection> connection, std::shared_ptr<const Router> router,
                    ServerSettings settings);

// Serves requests for as long as the client's bytes keep coming; once every
// byte received has been served, hands the connection to serveWhenReadable.
asio::awaitable<void> serveWhileBusy(std::unique_ptr<InboundConnection> connection,
                                     std::shared_ptr<const Router> router, ServerSettings settings)
{
    const MemoryReturn::BusyMark busy(settings.memoryReturn);
    for (;;) {
        AfterRequest after = AfterRequest::close;
        try {
            after = co_await serveRequest(*connection, *router, settings);
        } catch (...) {
            // Nothing a peer sends is meant to get here; the connection ends
            // without completing whatever it was answering.
            reportUnexpectedFailure("serving a request", std::current_exception());
        }
        connection->drainMember.markServed();
        if (after == AfterRequest::close) {
            break;
        }
        if (connection->buffer.size() == 0) {
            // Between two requests while the server drains: a request the
            // client has already sent is served, else the connection ends.
            if (settings.drain && settings.drain->draining()) {
                if (peekNow(connection->socket) != ReceiveState::bytes) {
                    break;
                }
                continue;
            }
            serveWhenReadable(std::move(connection), std::move(router), settings);
            co_return;
        }
    }
    if (connection->socket.is_open()) {
        co_await closeGently(connection->socket);
    }
}

// Most keep-alive connections are idle most of the time, and with thousands
// of them what each holds while idle is most of the gateway's memory. So an
// idle connection is not a suspended coroutine (whose frames, sized for the
// whole request, would stay allocated) but one pending wait whose handler
// owns the connection and starts serving again when the client sends more.
void serveWhenReadable(std::unique_ptr<InboundConnection> connection, std::shared_ptr<const Router> router,
                       ServerSettings settings)
{
    connection->buffer.shrink_to_fit();
    auto& socket = connection->socket;
    if (settings.drain && settings.drain->closesWaiting(connection->drainMember)) {
        serveWhatWaits(std::move(connection), std::move(router), settings);
        return;
    }
    if (settings.drain) {
        settings.drain->enterWait(connection->drainMember, socket.get_executor());
    }
    socket.async_wait(tcp::socket::wait_read, [connection = std::move(connection), router = std::move(router),
                                               settings](error_code ec) mutable {
        ConnectionDrain::leaveWait(connection->drainMember);
        if (ec == asio::error::operation_aborted && settings.drain &&
            settings.drain->closesWaiting(connection->drainMember)) {
            serveWhatWaits(std::move(connection), std::move(router), settings);
            return;
        }
        if (ec) {
            return;  // the connection closes with its owner
        }
        const auto executor = connection->socket.get_executor();
        asio::co_spawn(executor, serveWhileBusy(std::move(connection), std::move(router), settings),
                       reportFailureOf("a client connection"));
    });
}

// While the server drains: a request whose bytes are already here is served
// (and the connection closed after it); a connection with nothing to read
// is closed now.
void serveWhatWaits(std::unique_ptr<InboundConnection> connection, std::shared_ptr<const Router> router,
                    ServerSettings settings)
{
    if (peekNow(connection->socket) != ReceiveState::bytes) {
        return;  // closed with its owner: nothing was sent, so nothing is cut
    }
    const auto executor = connection->socket.get_executor();
    asio::co_spawn(executor, serveWhileBusy(std::move(connection), std::move(router), settings),
                   reportFailureOf("a client connection"));
}

}  // namespace

void serveConnection(tcp::socket socket, std::shared_ptr<const Router> router, ServerSettings settings)
{
    error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) {
        return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    serveWhenReadable(std::make_unique<InboundConnection>(InboundConnection{
                          std::move(socket), remote, beast::flat_buffer(), ConnectionDrain::Member(settings.drain)}),
                      std::move(router), settings);
}

}  // namespace bootgate::server
