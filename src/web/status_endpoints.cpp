#include "web/status_endpoints.hpp"

#include "capture/output_log.hpp"
#include "gateway/backend.hpp"
#include "server/response_writer.hpp"

namespace bootgate {

namespace asio = boost::asio;
namespace http = boost::beast::http;

asio::awaitable<void> apiCheckBackend(ResponseWriter& w, Request&, const gateway::Backend& backend)
{
    const bool up = co_await backend.isUp();
    co_await w.write(up ? "true" : "false");
}

asio::awaitable<void> apiScriptOutput(ResponseWriter& w, Request&, const OutputLog& log)
{
    // The snapshot shares the log's blocks and is taken under the log's shared
    // lock, which is released before writing: a client that stops reading
    // holds up neither the log nor other readers, and costs no copy of it.
    const OutputSnapshot output = log.snapshot();
    const auto pieces = output.buffers();
    w.header().set(http::field::content_type, "text/plain; charset=utf-8");
    co_await w.writeGathered(pieces);
}

}  // namespace bootgate
