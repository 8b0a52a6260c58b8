#pragma once

#include <boost/asio/awaitable.hpp>

#include "gateway/request_rewrite.hpp"

namespace bootgate {
class ResponseWriter;
class Request;
}  // namespace bootgate

namespace bootgate::gateway {

class HttpTransport;
class ConnectionHandOver;

// Relays one request to the backend and its answer back to the client,
// protocol switches included; answers 502 when the backend cannot be used.
// A connection held by `handOver` is used first.
boost::asio::awaitable<void> proxyRequest(ResponseWriter& w, Request& r, HttpTransport& transport,
                                          const BackendAddress& backend, ConnectionHandOver* handOver = nullptr);

}  // namespace bootgate::gateway
