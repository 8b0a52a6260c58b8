// Telling that a client has gone while bytes it sent are still unread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace bootgate {

// Completes once the peer of `socket` has closed its sending side, or the
// connection has broken, or the wait is cancelled, even while bytes it sent wait to be read: readiness
// to read cannot tell those apart, as the pending bytes keep the socket
// readable. Never reads. Watches with epoll's peer-shutdown event on an epoll
// instance of its own, which costs a descriptor while it waits; where none
// can be had it waits until cancelled, as a plain wait for the bytes would.
boost::asio::awaitable<void> waitForPeerShutdown(boost::asio::ip::tcp::socket& socket);

}  // namespace bootgate
