/*
 * Runs one client connection against the server's connection loop over a loopback socket pair and
 * splits what comes back into parsed answers. serveFromMemory does the whole exchange on one
 * io_context: it sends the given bytes, half-closes, and collects everything received until the
 * server ends the connection. The router from echoRouter supplies handlers that read request
 * bodies in awkward sizes and fail or stop early on some paths. parseAnswers then takes the
 * received bytes and aborts the process on a malformed answer, while an answer cut short is
 * returned as incomplete.
 */
#include "support/loopback_session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/request.hpp"
#include "server/response_writer.hpp"

namespace bootgate::fuzz {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "connection loop: %s\n", what);
    std::abort();
}

// Reads up to `limit` body bytes in pieces of the given sizes, passing each
// piece on; false when the body broke off or was malformed.
template <typename OnPiece>
asio::awaitable<bool> readBody(server::Request& request, const std::vector<std::size_t>& readSizes, std::size_t limit,
                               OnPiece onPiece)
{
    std::vector<char> piece;
    std::size_t total = 0;
    // The sizes are used in rotation, so readSizes must not be empty. With {4096, 1, 7, 300} and
    // full reads, a round takes 4404 bytes; after 14 rounds 61656 are read, and the next piece is
    // cut from 4096 to the 3880 left of 65536.
    for (std::size_t turn = 0; total < limit; ++turn) {
        piece.resize(std::min(readSizes[turn % readSizes.size()], limit - total));
        const auto [ec, n] = co_await request.readBody(asio::buffer(piece));
        if (ec) {
            co_return false;
        }
        // No error and no bytes means the body has ended.
        if (n == 0) {
            break;
        }
        total += n;
        co_await onPiece(std::string_view(piece.data(), n));
    }
    // Also reached when the limit stops the loop, with the rest of the body left unread.
    co_return true;
}

constexpr std::size_t echoLimit = 64 * 1024;

// readSizes is taken by value so that the coroutine frame owns it across suspensions.
asio::awaitable<void> echo(server::ResponseWriter& writer, server::Request& request, std::vector<std::size_t> readSizes,
                           bool flushFirst, bool throwAfter)
{
    if (flushFirst) {
        co_await writer.flush();
    }
    std::string body;
    const bool read =
        co_await readBody(request, readSizes, echoLimit, [&](std::string_view piece) -> asio::awaitable<void> {
            if (flushFirst) {
                co_await writer.write(piece);
            } else {
                body += piece;
            }
        });
    // Nothing more is written here; the answer to a broken body is left to the server.
    if (!read) {
        co_return;
    }
    if (throwAfter) {
        throw std::runtime_error("handler failed");
    }
    // After flushFirst the pieces have gone out already and body is empty.
    co_await writer.write(body);
}

}  // namespace

std::shared_ptr<const server::Router> echoRouter(std::vector<std::size_t> readSizes)
{
    auto router = std::make_shared<server::Router>();
    router->handle("/flush", [readSizes](server::ResponseWriter& w, server::Request& r) {
        return echo(w, r, readSizes, true, false);
    });
    router->handle("/throw", [readSizes](server::ResponseWriter& w, server::Request& r) {
        return echo(w, r, readSizes, false, true);
    });
    // Takes at most five bytes, so a longer body is still partly unread when the handler returns.
    router->handle("/partial", [](server::ResponseWriter& w, server::Request& r) -> asio::awaitable<void> {
        char some[5];
        const auto [ec, n] = co_await r.readBody(asio::buffer(some));
        if (!ec) {
            co_await w.write(std::string_view(some, n));
        }
    });
    router->handleOthers(
        [readSizes](server::ResponseWriter& w, server::Request& r) { return echo(w, r, readSizes, false, false); });
    return router;
}

Exchange serveFromMemory(std::string_view clientBytes, std::shared_ptr<const server::Router> router,
                         server::ServerSettings settings)
{
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    tcp::socket server(io);

    Exchange result;
    bool clientDone = false;
    bool timedOut = false;
    asio::steady_timer guard(io, std::chrono::seconds(5));
    // Cancelling the timer also runs this handler, with an error set. On a real expiry, closing
    // the client ends its pending operations, so converse can still finish; that is why timedOut
    // is checked besides clientDone.
    guard.async_wait([&](error_code ec) {
        if (ec) {
            return;
        }
        timedOut = true;
        client.close(ec);
    });
    // A failure in converse is rethrown out of run_for to the caller. Otherwise the timer is
    // cancelled, so that it does not keep the loop running for its full five seconds.
    auto settle = [&](std::exception_ptr failure) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        clientDone = true;
        guard.cancel();
    };

    auto send = [&]() -> asio::awaitable<void> {
        error_code ec;
        // A write error is dropped, since the server may close before it has read everything.
        co_await asio::async_write(client, asio::buffer(clientBytes), asio::redirect_error(asio::use_awaitable, ec));
        client.shutdown(tcp::socket::shutdown_send, ec);
    };
    auto receive = [&]() -> asio::awaitable<void> {
        char piece[4096];
        for (;;) {
            error_code ec;
            const std::size_t n =
                co_await client.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
            result.received.append(piece, n);
            // Only an orderly end counts as clean; after a reset the bytes received so far are
            // kept, but clean stays as it was.
            if (ec == asio::error::eof) {
                result.clean = true;
            }
            if (ec) {
                co_return;
            }
        }
    };

    // Connecting asynchronously: libFuzzer's time-out signal would break a
    // blocking connect or accept off with EINTR.
    auto converse = [&]() -> asio::awaitable<void> {
        co_await (acceptor.async_accept(server, asio::use_awaitable) &&
                  client.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
        acceptor.close();
        server::serveConnection(std::move(server), std::move(router), settings);
        // Sending and receiving overlap, because a large echo could otherwise fill both
        // directions' buffers and stall. Neither throws on a socket error, so a failed write does
        // not make && cancel the receive.
        co_await (send() && receive());
    };
    asio::co_spawn(io, converse(), settle);
    // Longer than the guard's five seconds, so the guard fires first on a hang.
    io.run_for(std::chrono::seconds(10));
    if (timedOut || !clientDone) {
        fail("the connection did not end within 5 s of the client's half-close");
    }

    // Closing with a reset leaves no TIME_WAIT socket behind; thousands of
    // runs would otherwise use up the ephemeral ports.
    error_code ignored;
    client.set_option(asio::socket_base::linger(true, 0), ignored);
    client.close(ignored);
    return result;
}

std::vector<Answer> parseAnswers(std::string_view bytes)
{
    std::vector<Answer> answers;
    while (!bytes.empty()) {
        beast::http::response_parser<beast::http::string_body> parser;
        // Without eager, put would stop after the head instead of going on into the body.
        parser.eager(true);
        parser.body_limit(boost::none);
        // The gateway passes a backend's head on as large as it came, up to a
        // mebibyte; Beast's default limit for a head is 8 KiB.
        parser.header_limit(1 << 20);
        error_code ec;
        while (!parser.is_done()) {
            if (!bytes.empty()) {
                bytes.remove_prefix(parser.put(asio::buffer(bytes.data(), bytes.size()), ec));
            }
            if (ec && ec != beast::http::error::need_more) {
                break;
            }
            // Every byte is there already: wanting more means the server
            // closed within this answer.
            if (bytes.empty() || ec == beast::http::error::need_more) {
                if (!parser.is_done()) {
                    // The end of input completes a body delimited by the close; any other
                    // unfinished answer gets partial_message. With "Content-Length: 5" and only
                    // "abc" received, the result is complete = false and body "abc".
                    parser.put_eof(ec);
                }
                break;
            }
        }
        if (ec && ec != beast::http::error::partial_message) {
            std::fprintf(stderr, "connection loop: answer %zu: %s\n", answers.size() + 1, ec.message().c_str());
            fail("the server sent a malformed answer");
        }
        Answer answer;
        answer.complete = parser.is_done();
        // If the head itself was cut short, status and body keep their defaults.
        if (parser.is_header_done()) {
            answer.status = parser.get().result_int();
            answer.body = parser.get().body();
        }
        answers.push_back(std::move(answer));
        if (!answers.back().complete) {
            break;
        }
    }
    return answers;
}

}  // namespace bootgate::fuzz
