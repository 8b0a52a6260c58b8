// Whether the backend is up right now.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace bootgate::gateway {

class HttpTransport;
class ConnectionHandOver;

struct ProbeSettings {
    std::string backendHost;
    std::string backendPort;
    // One deadline for the whole check: connecting, sending, every redirect and the answer's head.
    std::chrono::milliseconds timeLimit{2000};
};

// True when the backend's root answers a GET with 200 within the time limit, directly or at the end
// of at most nine redirects. Every failure counts as down. Must be awaited on an executor that
// runs one handler at a time (a strand or a single thread). The connection that served the check
// goes to `handOver` when one is given, for a request to the backend that follows at once.
boost::asio::awaitable<bool> checkBackend(HttpTransport& transport, ProbeSettings settings,
                                          ConnectionHandOver* handOver = nullptr);

}  // namespace bootgate::gateway
