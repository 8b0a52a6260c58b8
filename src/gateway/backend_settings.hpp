// Where the backend is and how long a check of it may take.
#pragma once

#include <chrono>
#include <string>

namespace bootgate::gateway {

struct BackendSettings {
    std::string host;
    std::string port;
    // One deadline for a whole check: connecting, sending, every redirect and the answer's head.
    std::chrono::milliseconds probeTimeLimit{2000};
};

}  // namespace bootgate::gateway
