// Where the backend is, how long a check of it may take, and where the
// gateway itself listens.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "server/listen_address.hpp"

namespace bootgate::gateway {

struct BackendSettings {
    std::string host;
    std::string port;
    // One deadline for a whole check: connecting, sending, every redirect and the answer's head.
    std::chrono::milliseconds probeTimeLimit{2000};
    // The gateway's own listener: a check that a redirect leads there ends as down, with nothing
    // sent, since the gateway would answer it by checking the backend again.
    std::optional<server::ListenAddress> gateway{};
};

}  // namespace bootgate::gateway
