/*
 * Builds the route table, whose handlers capture the services they need and start the matching
 * coroutine for each request.
 */
#include "web/routes.hpp"

#include "web/root_dispatch.hpp"
#include "web/status_endpoints.hpp"

namespace bootgate::web {

std::shared_ptr<const server::Router> makeRoutes(const RouteDependencies& services)
{
    auto router = std::make_shared<server::Router>();
    auto page = std::make_shared<const WaitingPage>(services.page);
    // Binds to the Backend itself, not to services, which may be gone when a request comes; the
    // shared page lives as long as this handler.
    router->handleOthers([&backend = services.backend, page](server::ResponseWriter& w, server::Request& r) {
        return handler(w, r, backend, *page);
    });
    router->handle("/api/check_backend", [services](server::ResponseWriter& w, server::Request& r) {
        return apiCheckBackend(w, r, services.backend);
    });
    router->handle("/api/script_output", [services](server::ResponseWriter& w, server::Request& r) {
        return apiScriptOutput(w, r, services.outputLog, services.bulkLane);
    });
    return router;
}

}  // namespace bootgate::web
