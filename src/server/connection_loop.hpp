#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/memory_return.hpp"
#include "server/connection_drain.hpp"
#include "server/router.hpp"

namespace bootgate::server {

struct ServerSettings {
    std::size_t maxRequestHeadBytes = 1 << 20;
    // An unread request body up to this size is read and dropped so the
    // connection can serve the next request; a larger one closes it.
    std::size_t maxDiscardedBodyBytes = 256 * 1024;
    // Told when a connection turns busy and idle again; none in most tests.
    MemoryReturn* memoryReturn = nullptr;
    // Counts the connections and closes them between requests once told to;
    // none in most tests.
    ConnectionDrain* drain = nullptr;
};

// Serves HTTP/1.x on one connection until either side closes it. Returns at
// once: the connection is served on its socket's executor, which must run one
// handler at a time (a strand or a single thread).
void serveConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                     ServerSettings settings);

}  // namespace bootgate::server
