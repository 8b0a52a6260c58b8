// Reading a socket without ever waiting: what it holds now, taken or only looked at.
//
// A readiness event is only a hint; this read is what confirms it. The one place in the code that
// reads this way: Asio's read_some on a socket in its default mode waits for readiness (a poll)
// when the kernel says EAGAIN, and returns would_block only once the socket is put in Asio's user
// non-blocking mode, which costs an ioctl per socket; MSG_DONTWAIT costs nothing.
#pragma once

#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace bootgate {

enum class ReceiveState {
    bytes,    // there was something to read
    nothing,  // the peer is quiet: nothing to read yet, and no end
    ended,    // the peer closed its sending side, or the connection failed
};

struct Received {
    ReceiveState state;
    std::size_t size = 0;  // bytes taken, for ReceiveState::bytes
};

// Takes what `socket` holds now into `into`, which must have room.
Received receiveNow(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer into);

// The same look, taking nothing: ReceiveState::bytes when a byte waits.
ReceiveState peekNow(boost::asio::ip::tcp::socket& socket);

}  // namespace bootgate
