#pragma once

#include <boost/asio/awaitable.hpp>

namespace bootgate {

class ResponseWriter;
class Request;
class WaitingPage;
namespace gateway {
class Backend;
}  // namespace gateway

// Every path but the status endpoints: relayed to the backend when its probe
// succeeds, else answered with the waiting page.
boost::asio::awaitable<void> handler(ResponseWriter& w, Request& r, const gateway::Backend& backend,
                                     const WaitingPage& page);

}  // namespace bootgate
