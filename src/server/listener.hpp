#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/accept_gate.hpp"
#include "server/connection_loop.hpp"
#include "server/router.hpp"

namespace bootgate::server {

struct OpenedListener {
    boost::asio::ip::tcp::acceptor acceptor;
    // On failure: the error, and the system call that failed.
    boost::system::error_code error;
    std::string_view failedStep;
};

// Opens a listening socket for an address such as ":8080" (every local
// address of both families) or "127.0.0.1:8080".
OpenedListener openListener(const boost::asio::any_io_executor& executor, std::string_view listenAddr);

// A listening socket that another process opened and handed over (by its
// descriptor, which the result owns, failed or not).
OpenedListener adoptListener(const boost::asio::any_io_executor& executor, int socket);

// Accepts connections for as long as the acceptor is open, each served on the
// next of `loops` in turn (at least one). Each loop must be run by one
// thread, so a connection's work never crosses threads. With a gate, a
// take-over can stop the accepting for a while (see AcceptGate).
boost::asio::awaitable<void> acceptConnections(boost::asio::ip::tcp::acceptor acceptor,
                                               std::shared_ptr<const Router> router, ServerSettings settings,
                                               std::vector<boost::asio::io_context::executor_type> loops,
                                               AcceptGate* gate = nullptr);

// The serving task: announces itself on standard output, then listens and
// serves until the listener stops, each connection on one of `loops` (see
// acceptConnections). A failure to listen is logged on standard error; the
// rest of the process carries on.
boost::asio::awaitable<void> startServer(std::string listenAddr, std::shared_ptr<const Router> router,
                                         ServerSettings settings,
                                         std::vector<boost::asio::io_context::executor_type> loops,
                                         AcceptGate* gate = nullptr);

}  // namespace bootgate::server
