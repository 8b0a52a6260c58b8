// The request target as the server routes it.
#pragma once

#include <optional>
#include <string_view>

namespace bootgate::server {

struct Target {
    std::string_view path;
    std::string_view query;
};

// Origin form ("/a?b") as received; absolute form ("http://h/a?b") reduced to
// its path and query. Anything else cannot name a resource of this server.
std::optional<Target> splitTarget(std::string_view target);

}  // namespace bootgate::server
