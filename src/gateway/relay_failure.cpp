#include "gateway/relay_failure.hpp"

#include <string>

#include "http/logger.hpp"
#include "http/response_writer.hpp"

namespace bootgate::gateway {

namespace http = boost::beast::http;

void logProxyError(std::string_view what)
{
    logLine("http: proxy error: " + std::string(what));
}

void answerBadGateway(ResponseWriter& w)
{
    w.header().clear();
    w.header().set(http::field::content_length, "0");
    w.setStatus(502);
}

}  // namespace bootgate::gateway
