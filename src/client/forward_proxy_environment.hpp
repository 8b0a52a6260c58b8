// Which requests go through an HTTP proxy, as the usual environment variables say.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bootgate::client {

// Proxy URLs ("http://host:port", the scheme may be left out, with "user:password@" before the
// host when the proxy wants credentials) and the NO_PROXY list, as read from the environment;
// empty when unset.
struct ProxySettings {
    std::string httpProxy;
    std::string httpsProxy;
    std::string noProxy;
};

// HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each in upper case or else lower case.
ProxySettings proxySettingsFromEnvironment();

// Where to open the connection for a request to scheme://host:port: the origin itself, or a proxy
// (absolute-form requests for http, a CONNECT tunnel for https).
struct Route {
    std::string host;
    std::string port;
    bool viaProxy = false;
    // The "Proxy-Authorization" value for the proxy ("Basic ..."), from the user information of
    // its URL; empty when there is none. A secret: never to be logged.
    std::string proxyAuthorization;
};

// Loopback hosts (localhost, 127.0.0.0/8, ::1) and hosts that NO_PROXY names are reached directly.
// Empty when the proxy that applies is not a usable http:// URL: such a request fails.
std::optional<Route> routeFor(const ProxySettings& settings, std::string_view scheme, std::string_view host,
                              std::string_view port);

// The host without the brackets of an IPv6 literal.
std::string_view withoutBrackets(std::string_view host);

}  // namespace bootgate::client
