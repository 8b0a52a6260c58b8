// A look at what a socket holds, without taking any of it.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace bootgate {

enum class Peeked {
    bytes,    // there is something to read
    nothing,  // the peer is quiet: nothing to read yet, no end
    ended,    // the peer closed, or the connection failed
};

// Never waits.
Peeked peekSocket(boost::asio::ip::tcp::socket& socket);

}  // namespace bootgate
