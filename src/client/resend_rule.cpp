#include "client/resend_rule.hpp"

namespace bootgate::client {

namespace http = boost::beast::http;

bool isIdempotent(http::verb method)
{
    switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::put:
    case http::verb::delete_: return true;
    default: return false;
    }
}

bool mayReuseConnection(http::verb method)
{
    return isIdempotent(method);
}

bool mayResend(http::verb method, bool wholeAgain, const ExchangeProgress& failed)
{
    if (!failed.connectionReused || failed.answerBegun) {
        return false;
    }
    return !failed.headReachedServer || (isIdempotent(method) && wholeAgain);
}

}  // namespace bootgate::client
