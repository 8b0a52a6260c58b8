/*
 * Decides from the method and a failed exchange's progress whether a request may use an already
 * used connection or be sent again.
 */
#include "client/resend_rule.hpp"

namespace bootgate::client {

namespace beast = boost::beast;

bool isIdempotent(beast::http::verb method)
{
    switch (method) {
    case beast::http::verb::get:
    case beast::http::verb::head:
    case beast::http::verb::options:
    case beast::http::verb::trace:
    case beast::http::verb::put:
    case beast::http::verb::delete_: return true;
    default: return false;
    }
}

bool mayReuseConnection(beast::http::verb method)
{
    return isIdempotent(method);
}

bool mayResend(beast::http::verb method, bool wholeAgain, const ExchangeProgress& failed)
{
    // A reused connection may have been closed by the server while idle; a new one has no such
    // excuse.
    if (!failed.connectionReused || failed.answerBegun) {
        return false;
    }
    // A POST passes only if its head never arrived; a GET may also be repeated afterwards, given
    // `wholeAgain`.
    return !failed.headReachedServer || (isIdempotent(method) && wholeAgain);
}

}  // namespace bootgate::client
