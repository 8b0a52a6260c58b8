#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace bootgate::gateway {

// Copies bytes both ways between a client and a backend after a protocol
// switch, starting with what each side had already sent past its head. Owns
// the client's connection from now on. As soon as either direction ends, both
// connections are closed.
boost::asio::awaitable<void> tunnel(boost::asio::ip::tcp::socket client, boost::beast::flat_buffer fromClient,
                                    boost::asio::ip::tcp::socket& backend, boost::beast::flat_buffer& fromBackend);

}  // namespace bootgate::gateway
