/*
 * Opens TLS connections to a host, directly or through a proxy's tunnel. HttpTransport::connectTls
 * asks for a route, gets a TCP connection to its first hop and, when that hop is a proxy, has it
 * open a tunnel with CONNECT. The socket then moves into a TlsConnection, whose handshake checks
 * the certificate against the context built by makeTlsClientContext and against the target's name.
 * A failed step ends the attempt with its error and a null pointer.
 */
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>

#include "client/tls_connection.hpp"
#include "client/transport.hpp"
#include "http/bounded_parser.hpp"
#include "http/checked_field.hpp"
#include "http/read_message.hpp"
#include "runtime/nothrow_awaitable.hpp"

namespace bootgate::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

constexpr std::uint32_t maxConnectAnswerHeadBytes = 64 * 1024;

// Expects a host without brackets and adds them where a colon marks an IPv6 address, so that the
// port stays distinguishable: "::1" and "443" give "[::1]:443", "example.org" and "443" give
// "example.org:443".
std::string authority(const std::string& host, const std::string& port)
{
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? '[' + host + ']' : host) + ':' + port;
}

// Asks the proxy at the other end of `connection` to CONNECT it to host:port, with the proxy's
// credentials if it has any. Anything but 200 is a refusal. The proxy sends nothing more until the
// TLS handshake starts.
asio::awaitable<error_code> connectThroughProxy(OutboundConnection& connection, const std::string& hostAndPort,
                                                const std::string& proxyAuthorization)
{
    beast::http::request<beast::http::empty_body> request{beast::http::verb::connect, hostAndPort, 11};
    // The host comes from a redirect's location.
    if (!http::setField(request, beast::http::field::host, hostAndPort) ||
        (!proxyAuthorization.empty() &&
         !http::setField(request, beast::http::field::proxy_authorization, proxyAuthorization))) {
        co_return asio::error::invalid_argument;
    }
    const auto [ec, written] = co_await beast::http::async_write(connection.socket, request, nothrowAwaitable);
    if (ec) {
        co_return ec;
    }
    http::BoundedParser<false, beast::http::empty_body> parser;
    parser.header_limit(maxConnectAnswerHeadBytes);
    // A 200 to CONNECT has no body, whatever its fields declare; the parser must be done once the
    // head ends, as what follows belongs to the tunnel.
    parser.skip(true);
    if (auto failed = co_await http::readMessageHead(connection.socket, connection.buffer, parser, 4096)) {
        co_return failed;
    }
    // Bytes left in the buffer also count as a refusal: the client speaks first in TLS, and
    // connectTls moves only the socket on, so they would be lost.
    if (parser.get().result() != beast::http::status::ok || connection.buffer.size() != 0) {
        co_return asio::error::connection_refused;
    }
    co_return error_code{};
}

asio::awaitable<error_code> handshake(asio::ssl::stream<asio::ip::tcp::socket>& stream)
{
    const auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, nothrowAwaitable);
    co_return ec;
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
    if (!extraTrustedPem.empty()) {
        context->add_certificate_authority(asio::buffer(extraTrustedPem), ignored);
    }
    context->set_verify_mode(asio::ssl::verify_peer);
    return context;
}

asio::awaitable<std::tuple<error_code, std::unique_ptr<TlsConnection>>> HttpTransport::connectTls(
    std::string_view host, std::string_view port, Clock::time_point deadline)
{
    using Result = std::tuple<error_code, std::unique_ptr<TlsConnection>>;
    // The certificate check and the address test need the bare host: "[::1]" becomes "::1", and
    // authority() puts the brackets back for CONNECT.
    const std::string hostName(withoutBrackets(host));
    const std::string portName(port);
    const auto route = this->route("https", hostName, portName);
    if (!route) {
        co_return Result{asio::error::invalid_argument, nullptr};
    }
    auto [ec, connection] = co_await connect(route->host, route->port, deadline);
    if (ec) {
        co_return Result{ec, nullptr};
    }
    if (route->viaProxy) {
        const auto answered = co_await beforeDeadline(
            connectThroughProxy(connection, authority(hostName, portName), route->proxyAuthorization),
            connection.socket, deadline);
        // Empty means the time ran out; otherwise the value inside is the proxy exchange's own
        // error, tested next. The deadline is a point in time, so all steps share it.
        if (!answered) {
            co_return Result{asio::error::timed_out, nullptr};
        }
        if (*answered) {
            co_return Result{*answered, nullptr};
        }
    }

    auto tls = std::make_unique<TlsConnection>(std::move(connection.socket), *tlsContext_);
    // Server name indication carries DNS names only, never address literals, and must be set
    // before the handshake sends it.
    if (!isIpAddress(hostName)) {
        SSL_set_tlsext_host_name(tls->stream.native_handle(), hostName.c_str());
    }
    tls->stream.set_verify_mode(asio::ssl::verify_peer);
    // Checks the target's name, not the proxy's, since the tunnel ends at the target.
    tls->stream.set_verify_callback(asio::ssl::host_name_verification(hostName));
    const auto shaken = co_await beforeDeadline(handshake(tls->stream), tls->stream.next_layer(), deadline);
    if (!shaken) {
        co_return Result{asio::error::timed_out, nullptr};
    }
    if (*shaken) {
        co_return Result{*shaken, nullptr};
    }
    co_return Result{error_code{}, std::move(tls)};
}

}  // namespace bootgate::client
