#pragma once

#include <boost/asio/awaitable.hpp>

namespace bootgate {

class ResponseWriter;
class Request;
class WaitingPage;
namespace gateway {
class Backend;
}  // namespace gateway

// The catch-all route's entry point, named `handler` as the route table knows
// it: every path but the status endpoints, relayed to the backend when its
// probe succeeds, else answered with the waiting page.
boost::asio::awaitable<void> handler(ResponseWriter& w, Request& r, const gateway::Backend& backend,
                                     const WaitingPage& page);

}  // namespace bootgate
