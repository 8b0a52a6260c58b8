/*
 * Answers a request by probing the backend and then either relaying to it or writing the waiting
 * page, with one Visit object serving both the probe and the relay.
 */
#include "web/root_dispatch.hpp"

#include "gateway/backend.hpp"
#include "server/response_writer.hpp"
#include "web/waiting_page.hpp"

namespace bootgate::web {

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::awaitable<void> handler(server::ResponseWriter& w, server::Request& r, const gateway::Backend& backend,
                              const WaitingPage& page)
{
    gateway::Backend::Visit visit(backend);
    if (co_await visit.isUp()) {
        co_await visit.relay(w, r);
        co_return;
    }
    // html is only a view, so its text must stay unchanged until the write below has finished.
    const std::string_view html = page.initHTMLPage();
    w.header().set(beast::http::field::content_type, "text/html; charset=utf-8");
    // Known in full: one write with a length rather than a chunked body.
    w.header().set(beast::http::field::content_length, std::to_string(html.size()));
    co_await w.write(html);
}

}  // namespace bootgate::web
