// A connection to a backend, as the exchanges on it use it.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace bootgate::client {

// A connection to host:port, open unless connecting failed. `buffer` holds bytes read past the
// last message parsed.
struct OutboundConnection {
    boost::asio::ip::tcp::socket socket;
    boost::beast::flat_buffer buffer;
    // True when it comes from the pool and has served requests before.
    bool reused = false;
    std::string poolKey;
};

}  // namespace bootgate::client
