// Which connections go through a forward proxy, and where the proxy settings
// come from.
#include "client/forward_proxy_environment.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace bootgate::client {
namespace {

struct RouteCase {
    std::string scheme;
    std::string host;
    std::string port;
    std::string noProxy;
    std::string expected;  // "host:port" of the proxy, or "direct"
};

TEST(ProxyRoute, SendsOnlyOtherHostsThanLoopbackAndNoProxyOnesThroughTheProxy)
{
    const RouteCase cases[] = {
        {"http", "127.0.0.1", "8123", "", "direct"},
        {"http", "127.9.8.7", "80", "", "direct"},
        {"http", "::1", "80", "", "direct"},
        {"http", "[::1]", "80", "", "direct"},
        {"https", "LocalHost", "443", "", "direct"},
        {"http", "example.invalid", "80", "", "proxy.invalid:3128"},
        {"https", "example.invalid", "443", "", "secure-proxy.invalid:80"},
        {"http", "192.0.2.1", "80", "", "proxy.invalid:3128"},
        {"http", "example.invalid", "80", "other.invalid, EXAMPLE.invalid", "direct"},
        {"http", "www.example.invalid", "80", "example.invalid", "direct"},
        {"http", "www.example.invalid", "80", "*.example.invalid", "direct"},
        {"http", "example.invalid", "80", ".example.invalid", "proxy.invalid:3128"},
        {"http", "notexample.invalid", "80", "example.invalid", "proxy.invalid:3128"},
        {"http", "example.invalid", "80", "example.invalid:80", "direct"},
        {"http", "example.invalid", "8080", "example.invalid:80", "proxy.invalid:3128"},
        {"http", "example.invalid", "80", "*", "direct"},
        {"http", "192.0.2.1", "80", "192.0.2.0/24", "direct"},
        {"http", "198.51.100.1", "80", "192.0.2.0/24", "proxy.invalid:3128"},
        {"http", "2001:db8::1", "80", "[2001:db8::1]:80", "direct"},
    };
    for (const auto& routeCase : cases) {
        SCOPED_TRACE(routeCase.scheme + "://" + routeCase.host + ":" + routeCase.port +
                     " NO_PROXY=" + routeCase.noProxy);
        const ProxySettings settings{"http://proxy.invalid:3128", "secure-proxy.invalid", routeCase.noProxy};
        const auto route = routeFor(settings, routeCase.scheme, routeCase.host, routeCase.port);
        ASSERT_TRUE(route);
        EXPECT_EQ(route->viaProxy ? route->host + ":" + route->port : "direct", routeCase.expected);
        if (!route->viaProxy) {
            EXPECT_EQ(route->host + ":" + route->port, routeCase.host + ":" + routeCase.port);
        }
    }

    const ProxySettings unusable{"socks5://proxy.invalid:1080", "", ""};
    EXPECT_FALSE(routeFor(unusable, "http", "example.invalid", "80"));
    EXPECT_TRUE(routeFor(unusable, "http", "127.0.0.1", "80"));
}

TEST(ProxyRoute, CarriesTheCredentialsOfTheProxyUrlPercentDecoded)
{
    const std::pair<std::string, std::string> cases[] = {
        {"http://user:secret@proxy.invalid:3128", "Basic dXNlcjpzZWNyZXQ="},
        {"user:secret@proxy.invalid", "Basic dXNlcjpzZWNyZXQ="},
        {"http://%C3%BCser:pass%20w%C3%B6rd@proxy.invalid", "Basic w7xzZXI6cGFzcyB3w7ZyZA=="},
        {"http://user@proxy.invalid", "Basic dXNlcjo="},
        {"http://:secret@proxy.invalid", "Basic OnNlY3JldA=="},
        {"http://@proxy.invalid", ""},
        {"http://proxy.invalid:3128", ""},
    };
    for (const auto& [proxyUrl, expected] : cases) {
        SCOPED_TRACE(proxyUrl);
        const auto route = routeFor({proxyUrl, proxyUrl, ""}, "http", "example.invalid", "80");
        ASSERT_TRUE(route);
        EXPECT_EQ(route->host, "proxy.invalid");
        EXPECT_EQ(route->proxyAuthorization, expected);
    }
    const auto direct = routeFor({cases[0].first, cases[0].first, ""}, "http", "127.0.0.1", "80");
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->proxyAuthorization, "");
}

TEST(ProxyRoute, ReadsProxySettingsFromTheEnvironmentUpperCaseFirst)
{
    const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};
    for (const char* name : names) {
        ::unsetenv(name);
    }
    ::setenv("HTTP_PROXY", "http://upper.invalid:1", 1);
    ::setenv("http_proxy", "http://lower.invalid:2", 1);
    ::setenv("https_proxy", "http://lower.invalid:3", 1);
    const auto settings = proxySettingsFromEnvironment();
    for (const char* name : names) {
        ::unsetenv(name);
    }

    EXPECT_EQ(settings.httpProxy, "http://upper.invalid:1");
    EXPECT_EQ(settings.httpsProxy, "http://lower.invalid:3");
    EXPECT_EQ(settings.noProxy, "");
}

}  // namespace
}  // namespace bootgate::client
