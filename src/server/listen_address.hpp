// Where the gateway listens, as its setting writes it.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace bootgate::server {

struct ListenAddress {
    // Empty for every local address of both families.
    std::optional<boost::asio::ip::address> address;
    unsigned short port = 0;

    // Whether a connection whose far end is `remote` and near end `local`
    // reaches this listener: its port, and its address or, for every local
    // address, any address of this host (loopback, or the connection's own
    // address, which the system picks for a connection to itself).
    bool reachedBy(const boost::asio::ip::tcp::endpoint& remote, const boost::asio::ip::tcp::endpoint& local) const;
};

// ":8080" or "8080" (every local address), "127.0.0.1:8080" or "[::1]:8080";
// none when it is none of these.
std::optional<ListenAddress> parseListenAddress(std::string_view text);

}  // namespace bootgate::server
