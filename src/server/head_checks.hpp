// What the server refuses in a request head that its parser accepted.
#pragma once

#include <boost/beast/http/message.hpp>

namespace bootgate {

// Checks the message framing and the fields a relay depends on; Beast's parser
// accepts some ambiguous forms that a backend could read differently.
// Returns the status to answer with, or 0 when the head is acceptable.
// `expectsContinue` tells whether the client waits for "100 Continue".
unsigned checkHead(const boost::beast::http::request_header<>& head, bool& expectsContinue);

}  // namespace bootgate
