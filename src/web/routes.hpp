#pragma once

#include <memory>
#include <string>

#include "gateway/backend.hpp"
#include "server/router.hpp"
#include "web/waiting_page.hpp"

namespace bootgate {

class OutputLog;

// What the gateway's handlers work with. Everything referred to outlives the server.
struct GatewayServices {
    const gateway::Backend& backend;
    const OutputLog& outputLog;
    WaitingPageSettings page;
};

// The route table: the two status endpoints, and the root dispatch for every other path.
std::shared_ptr<const Router> makeRoutes(const GatewayServices& services);

}  // namespace bootgate
