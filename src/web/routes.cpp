#include "web/routes.hpp"

#include "web/root_dispatch.hpp"
#include "web/status_endpoints.hpp"

namespace bootgate {

std::shared_ptr<const Router> makeRoutes(const GatewayServices& services)
{
    auto router = std::make_shared<Router>();
    auto page = std::make_shared<const WaitingPage>(services.page);
    router->handleOthers(
        [&backend = services.backend, page](ResponseWriter& w, Request& r) { return handler(w, r, backend, *page); });
    router->handle("/api/check_backend",
                   [services](ResponseWriter& w, Request& r) { return apiCheckBackend(w, r, services.backend); });
    router->handle("/api/script_output", [services](ResponseWriter& w, Request& r) {
        return apiScriptOutput(w, r, services.outputLog, services.bulkLane);
    });
    return router;
}

}  // namespace bootgate
