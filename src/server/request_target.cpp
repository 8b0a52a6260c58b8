/*
 * Cuts a target that starts with a slash at its first question mark, and takes any other apart as
 * a URI. The views returned point into the caller's string, which has to outlive them.
 */
#include "server/request_target.hpp"

#include <boost/url/parse.hpp>

namespace bootgate::server {

std::optional<Target> splitTarget(std::string_view target)
{
    if (target.starts_with('/')) {
        auto question = target.find('?');
        if (question == std::string_view::npos) {
            return Target{target, {}};
        }
        return Target{target.substr(0, question), target.substr(question + 1)};
    }
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url) {
        return std::nullopt;
    }
    // "h:443" parses with "h" as its scheme, so it is turned away here.
    auto scheme = url->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
        return std::nullopt;
    }
    // An http(s) URI without a host names nothing (RFC 9110, section 4.2.1).
    if (!url->has_authority() || url->encoded_host().empty()) {
        return std::nullopt;
    }
    return Target{url->encoded_path(), url->encoded_query()};
}

}  // namespace bootgate::server
