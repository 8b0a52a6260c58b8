#include "gateway/relay_failure.hpp"

#include <string>

#include "runtime/logger.hpp"
#include "server/response_writer.hpp"

namespace bootgate::gateway {

namespace beast = boost::beast;

void failRelay(server::ResponseWriter& w, std::string_view why)
{
    // An answer already abandoned went to a client that left: what the
    // backend does after that is of no account.
    if (w.failed()) {
        return;
    }
    logLine("http: proxy error: " + std::string(why));
    if (w.committed()) {
        w.abort();
        return;
    }
    w.replaceUncommitted(502);
    w.header().set(beast::http::field::content_length, "0");
}

}  // namespace bootgate::gateway
