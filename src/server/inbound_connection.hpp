#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace bootgate::server {

// What one client connection owns for its whole life. Kept small: an idle
// connection holds only this (its read buffer is released between requests).
struct InboundConnection {
    boost::asio::ip::tcp::socket socket;
    boost::asio::ip::tcp::endpoint remote;
    boost::beast::flat_buffer buffer;  // bytes read but not yet parsed
};

}  // namespace bootgate::server
