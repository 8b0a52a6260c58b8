// How the relay reports a failed exchange.
#pragma once

#include <string_view>

namespace bootgate {
class ResponseWriter;
}  // namespace bootgate

namespace bootgate::gateway {

// One line "http: proxy error: WHAT" through the process's logger.
void logProxyError(std::string_view what);

// 502 with an empty body, for an answer whose head has not been decided yet.
void answerBadGateway(ResponseWriter& w);

}  // namespace bootgate::gateway
