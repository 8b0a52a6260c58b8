/*
 * Opens the server's TCP listening socket and starts serving on it. startServer prints the
 * address, has openListener build the acceptor on the current executor, and hands that to
 * acceptConnections. openListener reports errors through ec and failedStep, and startServer turns
 * the two into one log line.
 */
#include "web/listener.hpp"

#include <unistd.h>

#include <cctype>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "http/listen_address.hpp"
#include "http/logger.hpp"

namespace bootgate {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

void writeToStandardOutput(std::string_view line)
{
    while (!line.empty()) {
        // write may take only part of the line: if 30 of 40 bytes go out, the loop sends the last
        // 10. An error ends it and the rest is dropped.
        ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
        if (written <= 0) return;
        line.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string lowercaseFirst(std::string text)
{
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

tcp::acceptor openListener(const asio::any_io_executor& executor, std::string_view listenAddr, error_code& ec,
                           std::string_view& failedStep)
{
    failedStep = "socket";
    tcp::acceptor acceptor(executor);
    const auto listen = parseListenAddress(listenAddr);
    if (!listen) {
        ec = asio::error::invalid_argument;
        return acceptor;
    }
    tcp::endpoint endpoint;
    if (!listen->address) {
        // Both families on one socket where the system has IPv6, else IPv4 alone.
        endpoint = tcp::endpoint(tcp::v6(), listen->port);
        acceptor.open(tcp::v6(), ec);
        if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
        if (ec) {
            // The IPv6 error is dropped here: from now on ec tells only how the IPv4 attempt went.
            acceptor.close(ec);
            endpoint = tcp::endpoint(tcp::v4(), listen->port);
            ec = {};
            acceptor.open(tcp::v4(), ec);
        }
    } else {
        endpoint = tcp::endpoint(*listen->address, listen->port);
        acceptor.open(endpoint.protocol(), ec);
    }
    if (ec) return acceptor;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (ec) {
        failedStep = "bind";
        // Closing into a separate code keeps the bind error in ec for the caller.
        error_code ignored;
        acceptor.close(ignored);
        return acceptor;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // The acceptor is returned still open here, so callers must test ec, not is_open.
    if (ec) failedStep = "listen";
    return acceptor;
}

asio::awaitable<void> startServer(std::string listenAddr, std::shared_ptr<const Router> router, ServerSettings settings,
                                  std::vector<asio::io_context::executor_type> loops)
{
    writeToStandardOutput("Server listening on " + listenAddr + "\n");
    error_code ec;
    std::string_view failedStep;
    auto acceptor = openListener(co_await asio::this_coro::executor, listenAddr, ec, failedStep);
    if (ec) {
        // For a port in use this reads: listen tcp :8080: bind: address already in use.
        logLine("listen tcp " + listenAddr + ": " + std::string(failedStep) + ": " + lowercaseFirst(ec.message()));
        co_return;
    }
    co_await acceptConnections(std::move(acceptor), std::move(router), settings, std::move(loops));
}

}  // namespace bootgate
