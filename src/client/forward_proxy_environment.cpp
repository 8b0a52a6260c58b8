/*
 * Decides where the connection for a request goes: straight to the origin or to an HTTP proxy.
 * routeFor picks the proxy setting by scheme, then lets the loopback test and the NO_PROXY list
 * overrule it, and only after that parses the proxy URL, so an unusable URL does not affect hosts
 * that bypass it. Reading the environment is a separate step that yields a plain value; the
 * decision itself works on its arguments alone and shares no state.
 */
#include "client/forward_proxy_environment.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <openssl/evp.h>

namespace bootgate::client {
namespace {

namespace ip = boost::asio::ip;

// A variable set to the empty string counts as unset, so an empty upper-case one falls through to
// the lower-case name.
std::string environment(const char* upperCaseName, const char* lowerCaseName)
{
    for (const char* name : {upperCaseName, lowerCaseName}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return {};
}

std::string lowerCase(std::string_view text)
{
    std::string lower(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string_view trimmed(std::string_view text)
{
    // Once a first non-blank is found, the search for the last one cannot fail, so the length
    // needs no check of its own.
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::optional<ip::address> ipAddress(std::string_view host)
{
    boost::system::error_code ec;
    const auto address = ip::make_address(withoutBrackets(host), ec);
    if (ec) {
        return std::nullopt;
    }
    return address;
}

bool isLoopback(std::string_view host)
{
    if (lowerCase(host) == "localhost") {
        return true;
    }
    const auto address = ipAddress(host);
    return address && address->is_loopback();
}

bool inNetwork(const ip::address& address, std::string_view cidr)
{
    boost::system::error_code ec;
    if (address.is_v4()) {
        const auto network = ip::make_network_v4(cidr, ec);
        return !ec && ip::network_v4(address.to_v4(), network.prefix_length()).canonical() == network.canonical();
    }
    const auto network = ip::make_network_v6(cidr, ec);
    return !ec && ip::network_v6(address.to_v6(), network.prefix_length()).canonical() == network.canonical();
}

// One NO_PROXY entry: "*", an IP address, a CIDR block, or a domain name, which also covers its
// subdomains ("example.com", "*.example.com"; ".example.com" covers the subdomains only).
// Addresses and names may carry a ":port".
bool entryMatches(std::string_view entry, const std::string& host, std::string_view port)
{
    if (entry == "*") {
        return true;
    }
    if (entry.find('/') != std::string_view::npos) {
        const auto address = ipAddress(host);
        return address && inNetwork(*address, entry);
    }
    std::string_view entryHost = entry;
    std::string_view entryPort;
    if (entry.starts_with('[')) {
        const auto close = entry.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        // "[::1]:8080" gives the host "::1" and the port "8080".
        entryHost = entry.substr(1, close - 1);
        if (entry.substr(close + 1).starts_with(':')) {
            entryPort = entry.substr(close + 2);
        }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
        // Exactly one colon separates a port. A bare IPv6 address has at least two and stays
        // whole.
        const auto colon = entry.find(':');
        entryHost = entry.substr(0, colon);
        entryPort = entry.substr(colon + 1);
    }
    // Ports are compared as text; an entry without one covers every port.
    if (!entryPort.empty() && entryPort != port) {
        return false;
    }
    // Compared as addresses, so different spellings of one IPv6 address match. An address entry
    // ends here and never reaches the suffix tests for names.
    if (const auto entryAddress = ipAddress(entryHost)) {
        const auto address = ipAddress(host);
        return address && *address == *entryAddress;
    }
    if (entryHost.starts_with("*.")) {
        entryHost.remove_prefix(1);
    }
    if (entryHost.starts_with(".")) {
        return std::string_view(host).ends_with(entryHost);
    }
    // The dot in front keeps "example.com" from matching "badexample.com".
    return host == entryHost || std::string_view(host).ends_with("." + std::string(entryHost));
}

bool bypassesProxy(std::string_view noProxy, std::string_view host, std::string_view port)
{
    // Both sides are lowered once here, since entryMatches compares exactly. `rest` views `list`,
    // which must outlive the loop.
    const std::string list = lowerCase(noProxy);
    const std::string lowerHost = lowerCase(withoutBrackets(host));
    std::string_view rest = list;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const auto entry = trimmed(rest.substr(0, comma));
        if (!entry.empty() && entryMatches(entry, lowerHost, port)) {
            return true;
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return false;
}

// "Basic " and the base64 of "user:password", both percent-decoded; empty without user information.
// The encoder is OpenSSL's, which the client links already; Beast's is an internal detail of it.
std::string basicCredentials(const boost::urls::url_view& url)
{
    if (!url.has_userinfo() || (url.encoded_user().empty() && url.encoded_password().empty())) {
        return {};
    }
    const std::string userAndPassword = url.user() + ':' + url.password();
    // Base64 takes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL. For
    // "user:pass", 9 bytes, that is 12 + 1 = 13; the returned length, 12, leaves the NUL out, and
    // the resize below cuts it off.
    std::string encoded(4 * ((userAndPassword.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(userAndPassword.data()),
                                       static_cast<int>(userAndPassword.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return "Basic " + encoded;
}

std::optional<Route> proxyRoute(std::string_view proxyUrl)
{
    // Without a scheme, "proxy:3128" would be parsed with "proxy" as its scheme.
    const std::string withScheme =
        proxyUrl.find("://") == std::string_view::npos ? "http://" + std::string(proxyUrl) : std::string(proxyUrl);
    const auto url = boost::urls::parse_uri(withScheme);
    if (!url || url->scheme_id() != boost::urls::scheme::http || url->host_address().empty()) {
        return std::nullopt;
    }
    const bool hasPort = url->has_port() && !url->port().empty();
    return Route{url->host_address(), hasPort ? std::string(url->port()) : "80", true, basicCredentials(*url)};
}

}  // namespace

// Returns a view into the argument, valid only as long as the caller's text is.
std::string_view withoutBrackets(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

ProxySettings proxySettingsFromEnvironment()
{
    return {environment("HTTP_PROXY", "http_proxy"), environment("HTTPS_PROXY", "https_proxy"),
            environment("NO_PROXY", "no_proxy")};
}

std::optional<Route> routeFor(const ProxySettings& settings, std::string_view scheme, std::string_view host,
                              std::string_view port)
{
    // Any scheme other than exactly "https" takes the HTTP proxy.
    const std::string& proxy = scheme == "https" ? settings.httpsProxy : settings.httpProxy;
    if (proxy.empty() || isLoopback(host) || bypassesProxy(settings.noProxy, host, port)) {
        return Route{std::string(host), std::string(port), false, {}};
    }
    return proxyRoute(proxy);
}

}  // namespace bootgate::client
