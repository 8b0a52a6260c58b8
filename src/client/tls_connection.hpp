// An HTTPS connection opened by the transport.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace bootgate::client {

struct TlsConnection {
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    TlsConnection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context)
        : stream(std::move(socket), context)
    {
    }

    Stream stream;
    boost::beast::flat_buffer buffer;
};

// A client context that verifies peers against the system's certificate store and `extraTrustedPem`.
std::unique_ptr<boost::asio::ssl::context> makeTlsClientContext(const std::string& extraTrustedPem);

}  // namespace bootgate::client
