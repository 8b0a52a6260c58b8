// Whether the backend is up right now.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "gateway/backend_settings.hpp"

namespace bootgate::client {
class HttpTransport;
class ConnectionHandOver;
}  // namespace bootgate::client

namespace bootgate::gateway {

// True when the backend's root answers a GET with 200 within the probe's time limit, directly or
// at the end of at most nine redirects. Every failure counts as down. Must be awaited on an
// executor that runs one handler at a time (a strand or a single thread). The connection that
// served the check goes to `handOver` when one is given, for a request to the backend that
// follows at once.
boost::asio::awaitable<bool> checkBackend(client::HttpTransport& transport, const BackendSettings& settings,
                                          client::ConnectionHandOver* handOver = nullptr);

}  // namespace bootgate::gateway
