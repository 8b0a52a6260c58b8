// Path cleaning: the result is canonical, and cleaning it again changes
// nothing, so a redirect to the clean path is never redirected again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "http/path_clean.hpp"

namespace {

void require(bool condition, const char* what, std::string_view input)
{
    if (condition) {
        return;
    }
    std::fprintf(stderr, "cleanPath: %s (input of %zu bytes)\n", what, input.size());
    std::abort();
}

bool hasSegment(std::string_view path, std::string_view segment)
{
    const std::string inner = "/" + std::string(segment) + "/";
    return path.find(inner) != std::string_view::npos || path.ends_with(inner.substr(0, inner.size() - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(bytes), size);
    const std::string clean = bootgate::http::cleanPath(input);

    require(clean.starts_with('/'), "does not start with /", input);
    require(clean.find("//") == std::string::npos, "empty segment", input);
    require(!hasSegment(clean, ".") && !hasSegment(clean, ".."), "dot segment", input);
    require(clean.size() <= input.size() + 1, "longer than the path and its leading /", input);
    require(bootgate::http::cleanPath(clean) == clean, "not idempotent", input);
    const bool trailingSlash = clean.size() > 1 && clean.ends_with('/');
    require(trailingSlash == (clean.size() > 1 && input.ends_with('/')), "trailing / not kept as it was", input);

    // Segments are kept or dropped whole: escapes such as %2F or %2e%2e are
    // never taken apart or decoded.
    std::unordered_set<std::string_view> segments;
    for (std::size_t start = 0; start <= input.size();) {
        std::size_t end = std::min(input.find('/', start), input.size());
        segments.insert(input.substr(start, end - start));
        start = end + 1;
    }
    const std::string_view cleanView = clean;
    for (std::size_t start = 1; start < cleanView.size();) {
        std::size_t end = std::min(cleanView.find('/', start), cleanView.size());
        require(segments.contains(cleanView.substr(start, end - start)), "segment not taken from the path", input);
        start = end + 1;
    }
    return 0;
}
