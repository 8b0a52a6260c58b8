#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/router.hpp"
#include "http/server.hpp"

namespace bootgate {

// Opens a listening socket for an address such as ":8080" (every local
// address of both families) or "127.0.0.1:8080". On failure, `failedStep`
// names the system call that failed.
boost::asio::ip::tcp::acceptor openListener(const boost::asio::any_io_executor& executor, std::string_view listenAddr,
                                            boost::system::error_code& ec, std::string_view& failedStep);

// The serving task: announces itself on standard output, then listens and
// serves until the listener stops, each connection on one of `loops` (see
// acceptConnections). A failure to listen is logged on standard error; the
// rest of the process carries on.
boost::asio::awaitable<void> startServer(std::string listenAddr, std::shared_ptr<const Router> router,
                                         ServerSettings settings,
                                         std::vector<boost::asio::io_context::executor_type> loops = {});

}  // namespace bootgate
