#pragma once

#include <boost/asio/awaitable.hpp>

#include "gateway/backend_settings.hpp"

namespace bootgate::server {
class ResponseWriter;
class Request;
}  // namespace bootgate::server

namespace bootgate::client {
class HttpTransport;
class ConnectionHandOver;
}  // namespace bootgate::client

namespace bootgate::gateway {

// Relays one request to the backend and its answer back to the client,
// protocol switches included; answers 502 when the backend cannot be used.
// A connection held by `handOver` is used first.
boost::asio::awaitable<void> proxyRequest(server::ResponseWriter& w, server::Request& r,
                                          client::HttpTransport& transport, const BackendSettings& settings,
                                          client::ConnectionHandOver* handOver = nullptr);

}  // namespace bootgate::gateway
