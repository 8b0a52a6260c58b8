#include "server/listen_address.hpp"

#include <charconv>
#include <string>

namespace bootgate::server {

namespace asio = boost::asio;

namespace {

asio::ip::address unmapped(const asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

}  // namespace

bool ListenAddress::reachedBy(const asio::ip::tcp::endpoint& remote, const asio::ip::tcp::endpoint& local) const
{
    if (remote.port() != port) {
        return false;
    }
    const auto far = unmapped(remote.address());
    if (address && !unmapped(*address).is_unspecified()) {
        return far == unmapped(*address);
    }
    return far.is_loopback() || far.is_unspecified() || far == unmapped(local.address());
}

std::optional<ListenAddress> parseListenAddress(std::string_view text)
{
    // The last colon splits, since an IPv6 host has its own: "[::1]:8080" gives "[::1]" and
    // "8080". Without a colon the whole text is the port.
    const auto colon = text.rfind(':');
    std::string_view host = colon == std::string_view::npos ? std::string_view{} : text.substr(0, colon);
    const std::string_view portText = colon == std::string_view::npos ? text : text.substr(colon + 1);
    ListenAddress listen;
    const auto [end, parseError] = std::from_chars(portText.data(), portText.data() + portText.size(), listen.port);
    // "80x" stops before the end and 65536 overflows unsigned short; both are refused.
    if (portText.empty() || parseError != std::errc{} || end != portText.data() + portText.size()) {
        return std::nullopt;
    }
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
    }
    if (!host.empty()) {
        boost::system::error_code ec;
        listen.address = asio::ip::make_address(std::string(host), ec);
        if (ec) {
            return std::nullopt;
        }
    }
    return listen;
}

}  // namespace bootgate::server
