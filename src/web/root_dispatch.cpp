#include "web/root_dispatch.hpp"

#include "gateway/probe.hpp"
#include "gateway/reverse_proxy.hpp"
#include "gateway/transport.hpp"
#include "http/response_writer.hpp"
#include "web/routes.hpp"
#include "web/waiting_page.hpp"

namespace bootgate {

namespace asio = boost::asio;
namespace http = boost::beast::http;

asio::awaitable<void> handler(ResponseWriter& w, Request& r, const GatewayServices& services)
{
    gateway::ConnectionHandOver probeConnection(services.transport);
    const bool backendAlive = co_await gateway::checkBackend(services.transport, services.probe, &probeConnection);
    if (backendAlive) {
        co_await gateway::proxyRequest(w, r, services.transport, services.backend, &probeConnection);
        co_return;
    }
    w.header().set(http::field::content_type, "text/html; charset=utf-8");
    co_await w.write(
        initHTMLPage(services.page.diskImagePath, services.page.outputRefreshMs, services.page.backendCheckMs));
}

}  // namespace bootgate
