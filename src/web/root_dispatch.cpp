#include "web/root_dispatch.hpp"

#include "gateway/backend.hpp"
#include "http/response_writer.hpp"
#include "web/routes.hpp"
#include "web/waiting_page.hpp"

namespace bootgate {

namespace asio = boost::asio;
namespace http = boost::beast::http;

asio::awaitable<void> handler(ResponseWriter& w, Request& r, const GatewayServices& services)
{
    gateway::Backend::Visit backend(services.backend);
    if (co_await backend.isUp()) {
        co_await backend.relay(w, r);
        co_return;
    }
    w.header().set(http::field::content_type, "text/html; charset=utf-8");
    co_await w.write(
        initHTMLPage(services.page.diskImagePath, services.page.outputRefreshMs, services.page.backendCheckMs));
}

}  // namespace bootgate
