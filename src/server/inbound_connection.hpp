#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "server/connection_drain.hpp"

namespace bootgate::server {

// What one client connection owns for its whole life. Kept small: an idle
// connection holds only this (its read buffer is released between requests).
struct InboundConnection {
    boost::asio::ip::tcp::socket socket;
    boost::asio::ip::tcp::endpoint remote;
    boost::beast::flat_buffer buffer;       // bytes read but not yet parsed
    ConnectionDrain::Member drainMember{};  // counted by the server's drain, if it has one
};

}  // namespace bootgate::server
