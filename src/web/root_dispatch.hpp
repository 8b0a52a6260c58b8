#pragma once

#include <boost/asio/awaitable.hpp>

namespace bootgate::server {
class ResponseWriter;
class Request;
}  // namespace bootgate::server
namespace bootgate::gateway {
class Backend;
}  // namespace bootgate::gateway

namespace bootgate::web {

class WaitingPage;

// The catch-all route's entry point, named `handler` as the route table knows
// it: every path but the status endpoints, relayed to the backend when its
// probe succeeds, else answered with the waiting page.
boost::asio::awaitable<void> handler(server::ResponseWriter& w, server::Request& r, const gateway::Backend& backend,
                                     const WaitingPage& page);

}  // namespace bootgate::web
