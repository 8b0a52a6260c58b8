#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "gateway/backend.hpp"
#include "server/router.hpp"
#include "web/waiting_page.hpp"

namespace bootgate::capture {
class OutputLog;
}  // namespace bootgate::capture

namespace bootgate::web {

// What the route table's handlers work with. Everything referred to outlives the server.
struct RouteDependencies {
    const gateway::Backend& backend;
    const capture::OutputLog& outputLog;
    WaitingPageSettings page;
    // Where the body of a large log answer is written from: a thread at a
    // lower priority than the rest (see main.cpp). Null: the serving loop.
    boost::asio::any_io_executor bulkLane;
};

// The route table: the two status endpoints, and the root dispatch for every other path.
std::shared_ptr<const server::Router> makeRoutes(const RouteDependencies& services);

}  // namespace bootgate::web
