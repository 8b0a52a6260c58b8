#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace demo {

// Serves one client connection: the home page, /gzip, the clock at /events and
// the WebSocket echo at /ws.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket);

}  // namespace demo
