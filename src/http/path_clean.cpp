/*
 * Rebuilds a path segment by segment, using the output string as the stack that ".." pops.
 */
#include "http/path_clean.hpp"

namespace bootgate::http {

std::string cleanPath(std::string_view escapedPath)
{
    std::string cleaned;
    cleaned.reserve(escapedPath.size() + 1);
    cleaned.push_back('/');

    std::size_t position = 0;
    while (position < escapedPath.size()) {
        std::size_t end = escapedPath.find('/', position);
        if (end == std::string_view::npos) {
            end = escapedPath.size();
        }
        const std::string_view segment = escapedPath.substr(position, end - position);
        // After the last segment this lies past the end, which stops the loop.
        position = end + 1;

        if (segment.empty() || segment == ".") {
            continue;
        }
        if (segment == "..") {
            // Drop the last segment; the result never ends in '/' unless it is "/".
            const std::size_t lastSlash = cleaned.rfind('/');
            // "/a/b" shrinks to "/a" and "/a" to "/", while "/" stays as it is.
            cleaned.resize(lastSlash == 0 ? 1 : lastSlash);
            continue;
        }
        if (cleaned.back() != '/') {
            cleaned.push_back('/');
        }
        cleaned.append(segment);
    }

    // The loop skips the empty segment behind a final slash, so "/a/./" has become "/a" and gets
    // its slash back here.
    if (!escapedPath.empty() && escapedPath.back() == '/' && cleaned.size() > 1) {
        cleaned.push_back('/');
    }
    return cleaned;
}

}  // namespace bootgate::http
