#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/router.hpp"

namespace bootgate {

struct ServerSettings {
    std::size_t maxRequestHeadBytes = 1 << 20;
    // An unread request body up to this size is read and dropped so the
    // connection can serve the next request; a larger one closes it.
    std::size_t maxDiscardedBodyBytes = 256 * 1024;
};

// Serves HTTP/1.x on one connection until either side closes it. Returns at
// once: the connection is served on its socket's executor, which must run one
// handler at a time (a strand or a single thread).
void serveConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                     ServerSettings settings);

// Accepts connections for as long as the acceptor is open. With `loops`, each
// connection is served on the next of them in turn; each loop must be run by
// one thread, and a connection's work then never crosses threads. Without,
// each connection is served on a strand of its own over the acceptor's
// executor.
boost::asio::awaitable<void> acceptConnections(boost::asio::ip::tcp::acceptor acceptor,
                                               std::shared_ptr<const Router> router, ServerSettings settings,
                                               std::vector<boost::asio::io_context::executor_type> loops = {});

}  // namespace bootgate
