#include "web/status_endpoints.hpp"

#include <string>

#include "capture/output_log.hpp"
#include "gateway/backend.hpp"
#include "server/response_writer.hpp"

namespace bootgate::web {

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::awaitable<void> apiCheckBackend(server::ResponseWriter& w, server::Request&, const gateway::Backend& backend)
{
    const bool up = co_await backend.isUp();
    co_await w.write(up ? "true" : "false");
}

asio::awaitable<void> apiScriptOutput(server::ResponseWriter& w, server::Request&, const capture::OutputLog& log,
                                      const asio::any_io_executor& bulkLane)
{
    // The snapshot shares the log's blocks and is taken under the log's shared
    // lock, which is released before writing: a client that stops reading
    // holds up neither the log nor other readers, and costs no copy of it.
    const capture::OutputSnapshot output = log.snapshot();
    const auto pieces = output.buffers();
    w.header().set(beast::http::field::content_type, "text/plain; charset=utf-8");
    // Framed as every answer is: a small log whole with its length, a larger
    // one as a single chunk (its end tells a whole log from a cut one) to
    // HTTP/1.1 clients, and up to the close to HTTP/1.0 ones.
    // A large log is copied into the client's socket at the bulk lane's
    // priority: the launch script, and every interactive request, come first.
    if (output.size() >= bulkAnswerMinimum) {
        co_await w.writeGatheredOn(bulkLane, pieces);
    } else {
        co_await w.writeGathered(pieces);
    }
}

}  // namespace bootgate::web
