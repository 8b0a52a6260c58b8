// When a request that failed may go to the server once more.
#pragma once

#include <boost/beast/http/verb.hpp>

namespace bootgate::client {

// How far a failed exchange got.
struct ExchangeProgress {
    bool connectionReused = false;   // the connection had served requests before
    bool headReachedServer = false;  // some byte of the request's head was written to it
    bool answerBegun = false;        // some byte of an answer came back
};

// GET, HEAD, OPTIONS, TRACE, PUT and DELETE: sending one twice has the effect of sending it once
// (RFC 9110, section 9.2.2).
bool isIdempotent(boost::beast::http::verb method);

// Whether a request may take a connection that served earlier requests. The server may have
// closed such a connection just as it was taken, and then nobody can tell whether the request was
// acted on; only a request that may go again is worth that risk. Anything else takes a new
// connection, which costs a connect on loopback rather than a lost or doubled request.
bool mayReuseConnection(boost::beast::http::verb method);

// Whether a request whose exchange failed may go once more, on a new connection (RFC 9112,
// section 9.3.1): only when its connection was reused and no answer began, which is how a
// connection the server closed while it sat idle fails, and then only when nothing of the request
// reached the server, or when the request is idempotent and `wholeAgain` (all of it, body
// included, can be sent again).
bool mayResend(boost::beast::http::verb method, bool wholeAgain, const ExchangeProgress& failed);

}  // namespace bootgate::client
