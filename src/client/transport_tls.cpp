#include "client/tls_connection.hpp"
#include "client/transport.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>

#include "http/bounded_parser.hpp"
#include "http/read_message.hpp"

namespace bootgate::client {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

constexpr std::uint32_t maxConnectAnswerHeadBytes = 64 * 1024;

std::string authority(const std::string& host, const std::string& port)
{
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? '[' + host + ']' : host) + ':' + port;
}

// Asks the proxy at the other end of `connection` to CONNECT it to host:port, with the proxy's
// credentials if it has any. Anything but 200 is a refusal. The proxy sends nothing more until the
// TLS handshake starts.
asio::awaitable<void> connectThroughProxy(BackendConnection& connection, const std::string& hostAndPort,
                                          const std::string& proxyAuthorization, error_code& ec)
{
    http::request<http::empty_body> request{http::verb::connect, hostAndPort, 11};
    request.set(http::field::host, hostAndPort);
    if (!proxyAuthorization.empty()) request.set(http::field::proxy_authorization, proxyAuthorization);
    co_await http::async_write(connection.socket, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    BoundedParser<false, http::empty_body> parser;
    parser.header_limit(maxConnectAnswerHeadBytes);
    parser.skip(true);
    ec = co_await readMessageHead(connection.socket, connection.buffer, parser, 4096);
    if (!ec && (parser.get().result() != http::status::ok || connection.buffer.size() != 0))
        ec = asio::error::connection_refused;
}

asio::awaitable<void> handshake(asio::ssl::stream<asio::ip::tcp::socket>& stream, error_code& ec)
{
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
}

bool isIpAddress(const std::string& host)
{
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

std::unique_ptr<asio::ssl::context> makeTlsClientContext(const std::string& extraTrustedPem)
{
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ignored;
    context->set_default_verify_paths(ignored);
    if (!extraTrustedPem.empty()) context->add_certificate_authority(asio::buffer(extraTrustedPem), ignored);
    context->set_verify_mode(asio::ssl::verify_peer);
    return context;
}

asio::awaitable<std::unique_ptr<TlsConnection>> HttpTransport::connectTls(std::string_view host, std::string_view port,
                                                                          error_code& ec, Clock::time_point deadline)
{
    const std::string hostName(withoutBrackets(host));
    const std::string portName(port);
    const auto route = this->route("https", hostName, portName);
    if (!route) {
        ec = asio::error::invalid_argument;
        co_return nullptr;
    }
    auto connection = co_await connect(route->host, route->port, ec, deadline);
    if (ec) co_return nullptr;
    if (route->viaProxy) {
        if (!co_await beforeDeadline(
                connectThroughProxy(connection, authority(hostName, portName), route->proxyAuthorization, ec),
                connection.socket, deadline))
            ec = asio::error::timed_out;
        if (ec) co_return nullptr;
    }

    auto tls = std::make_unique<TlsConnection>(std::move(connection.socket), *tlsContext_);
    if (!isIpAddress(hostName)) SSL_set_tlsext_host_name(tls->stream.native_handle(), hostName.c_str());
    tls->stream.set_verify_mode(asio::ssl::verify_peer);
    tls->stream.set_verify_callback(asio::ssl::host_name_verification(hostName));
    if (!co_await beforeDeadline(handshake(tls->stream, ec), tls->stream.next_layer(), deadline))
        ec = asio::error::timed_out;
    if (ec) co_return nullptr;
    co_return tls;
}

}  // namespace bootgate::client
