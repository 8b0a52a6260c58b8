/*
 * Opens or adopts a listening socket and spreads the connections it accepts over several event
 * loops. Opening reports failure through the returned error and step name rather than by throwing,
 * and startServer turns these into one log line. One coroutine then accepts on the acceptor's
 * executor and posts each socket to the loop it was created for, where serveConnection takes over.
 * An optional gate can park that coroutine and later let it go on or end it.
 */
#include "server/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/logger.hpp"
#include "runtime/nothrow_awaitable.hpp"
#include "runtime/write_all.hpp"
#include "server/listen_address.hpp"

namespace bootgate::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The cast matters: std::tolower is undefined for a negative char.
std::string lowercaseFirst(std::string text)
{
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

}  // namespace

OpenedListener openListener(const asio::any_io_executor& executor, std::string_view listenAddr)
{
    OpenedListener opened{tcp::acceptor(executor), {}, "socket"};
    // These names refer into `opened`, so each error_code written to `ec` is already in the result
    // that is returned. The step stays "socket" until binding, which covers an unparsable address
    // too.
    auto& [acceptor, ec, failedStep] = opened;
    const auto listen = parseListenAddress(listenAddr);
    if (!listen) {
        ec = asio::error::invalid_argument;
        return opened;
    }
    tcp::endpoint endpoint;
    if (!listen->address) {
        // Both families on one socket where the system has IPv6, else IPv4 alone.
        endpoint = tcp::endpoint(tcp::v6(), listen->port);
        acceptor.open(tcp::v6(), ec);
        if (!ec) {
            acceptor.set_option(asio::ip::v6_only(false), ec);
        }
        // The IPv6 socket may be open with only the option refused, so it is closed first: opening
        // an acceptor that is already open fails. The first error is dropped, and only the IPv4
        // attempt counts from here.
        if (ec) {
            acceptor.close(ec);
            endpoint = tcp::endpoint(tcp::v4(), listen->port);
            ec = {};
            acceptor.open(tcp::v4(), ec);
        }
    } else {
        endpoint = tcp::endpoint(*listen->address, listen->port);
        acceptor.open(endpoint.protocol(), ec);
    }
    if (ec) {
        return opened;
    }
    // Must come before bind to have effect; it lets a restarted server bind while old connections
    // on the port linger in TIME_WAIT. A failure here is reported as "bind" as well.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (ec) {
        failedStep = "bind";
        // Closing into a separate variable keeps the bind error in `ec` for the caller.
        error_code ignored;
        acceptor.close(ignored);
        return opened;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        failedStep = "listen";
    }
    return opened;
}

namespace {

asio::awaitable<void> acceptUntilClosed(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                        ServerSettings settings, std::vector<asio::io_context::executor_type> loops,
                                        AcceptGate* gate)
{
    // Doubles with each failed accept in a row, 5, 10, 20 up to 640 and then 1000 ms, and falls
    // back to 5 after a success.
    auto backoff = std::chrono::milliseconds(5);
    std::size_t nextLoop = 0;
    while (acceptor.is_open()) {
        if (gate && gate->pausing()) {
            const bool goOn = co_await gate->parkUntilDecided();
            if (!goOn) {
                co_return;
            }
            continue;
        }
        // Round robin: with three loops the sockets go to 0, 1, 2, 0. The modulo needs a non-empty
        // `loops`, which acceptConnections ensures.
        tcp::socket socket(loops[nextLoop++ % loops.size()]);
        const auto [ec] = co_await acceptor.async_accept(socket, nothrowAwaitable);
        // An accept aborted while the gate is pausing does not mean the listener is finished;
        // going round again parks at the gate. The test must precede the next one, which would end
        // the coroutine.
        if (ec == asio::error::operation_aborted && gate && gate->pausing()) {
            continue;
        }
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            co_return;
        }
        if (ec) {
            // Out of descriptors or memory: wait a little rather than spin.
            asio::steady_timer pause(acceptor.get_executor(), backoff);
            co_await pause.async_wait(nothrowAwaitable);
            backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
            continue;
        }
        backoff = std::chrono::milliseconds(5);
        // Everything of the connection, its set-up included, happens on its own loop.
        const auto executor = socket.get_executor();
        asio::post(executor, [socket = std::move(socket), router, settings]() mutable {
            serveConnection(std::move(socket), std::move(router), settings);
        });
    }
}

}  // namespace

// Owns the acceptor for the whole run: the accept loop and the gate work on this frame's object,
// so the gate is detached before the frame goes.
asio::awaitable<void> acceptConnections(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                        ServerSettings settings, std::vector<asio::io_context::executor_type> loops,
                                        AcceptGate* gate)
{
    if (loops.empty()) {
        co_return;
    }
    if (gate) {
        gate->attach(acceptor);
    }
    co_await acceptUntilClosed(acceptor, std::move(router), settings, std::move(loops), gate);
    // Not on the way out of a loop that is torn down: nothing waits then.
    if (gate) {
        gate->detach();
    }
}

// Takes over the descriptor whatever happens: on success the acceptor owns it, on failure it is
// closed here, so the caller must not close it again.
OpenedListener adoptListener(const asio::any_io_executor& executor, int socket)
{
    OpenedListener adopted{tcp::acceptor(executor), {}, "getsockname"};
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // errno is saved before close, which may overwrite it.
        adopted.error = error_code(errno, boost::system::system_category());
        ::close(socket);
        return adopted;
    }
    adopted.failedStep = "assign";
    // The acceptor has to be told the protocol, so the family comes from the address the socket is
    // bound to.
    adopted.acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), socket, adopted.error);
    if (adopted.error) {
        ::close(socket);
    }
    return adopted;
}

asio::awaitable<void> startServer(std::string listenAddr, std::shared_ptr<const Router> router, ServerSettings settings,
                                  std::vector<asio::io_context::executor_type> loops, AcceptGate* gate)
{
    writeAll(STDOUT_FILENO, "Server listening on " + listenAddr + "\n");
    auto opened = openListener(co_await asio::this_coro::executor, listenAddr);
    if (opened.error) {
        // Reads like "listen tcp :8080: bind: address already in use".
        logLine("listen tcp " + listenAddr + ": " + std::string(opened.failedStep) + ": " +
                lowercaseFirst(opened.error.message()));
        co_return;
    }
    co_await acceptConnections(std::move(opened.acceptor), std::move(router), settings, std::move(loops), gate);
}

}  // namespace bootgate::server
