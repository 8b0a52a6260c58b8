#include "web/root_dispatch.hpp"

#include "http/response_writer.hpp"
#include "web/routes.hpp"
#include "web/waiting_page.hpp"

namespace bootgate {

namespace asio = boost::asio;
namespace http = boost::beast::http;

asio::awaitable<void> handler(ResponseWriter& w, Request&, const GatewayServices& services)
{
    w.header().set(http::field::content_type, "text/html; charset=utf-8");
    co_await w.write(
        initHTMLPage(services.page.diskImagePath, services.page.outputRefreshMs, services.page.backendCheckMs));
}

}  // namespace bootgate
