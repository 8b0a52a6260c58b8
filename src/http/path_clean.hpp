// The canonical form of a request path, used to redirect unclean paths.
#pragma once

#include <string>
#include <string_view>

namespace bootgate::http {

// Resolves empty, "." and ".." segments of an escaped path, so that the result
// starts with "/" and ".." never climbs above the root. A trailing slash is
// kept unless the result is "/". The path stays escaped: "%2F" is not a
// separator and "%2e%2e" not a dot segment.
std::string cleanPath(std::string_view escapedPath);

}  // namespace bootgate::http
