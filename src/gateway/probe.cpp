#include "gateway/probe.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "client/redirected_get.hpp"
#include "client/transport.hpp"
#include "server/listen_address.hpp"

namespace bootgate::gateway {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// The first request and nine redirects.
constexpr int maxRequests = 10;
constexpr std::string_view userAgent = "bootgate-probe";

// Whether `socket` is connected to the gateway's own listener.
bool leadsToGateway(const tcp::socket& socket, const std::optional<server::ListenAddress>& gateway)
{
    if (!gateway) {
        return false;
    }
    error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) {
        return false;
    }
    const auto local = socket.local_endpoint(ec);
    return !ec && gateway->reachedBy(remote, local);
}

}  // namespace

// g++ 12 sees the aligned_alloc inside Asio's operator new for coroutine frames
// and the frame's own operator delete in this function and takes them for a
// mismatched pair; Asio's delete does free what its new allocated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<bool> checkBackend(client::HttpTransport& transport, const BackendSettings& settings,
                                   client::ConnectionHandOver* handOver)
{
    client::GetOptions options;
    options.deadline = Clock::now() + settings.probeTimeLimit;
    options.maxRequests = maxRequests;
    options.userAgent = userAgent;
    options.handOver = handOver;
    // A redirect may lead anywhere, the gateway's own listener included (see
    // BackendSettings::gateway); a TLS handshake cannot get there, as the
    // gateway speaks plain HTTP.
    if (settings.gateway) {
        options.mayFollowTo = [&gateway = settings.gateway](const tcp::socket& socket) {
            return !leadsToGateway(socket, gateway);
        };
    }
    std::string rootUrl = "http://" + settings.host + ':' + settings.port + '/';
    const auto [ec, status] = co_await client::getFollowingRedirects(transport, std::move(rootUrl), std::move(options));
    co_return !ec && status == 200;
}
#pragma GCC diagnostic pop

}  // namespace bootgate::gateway
