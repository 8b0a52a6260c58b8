// What the server refuses in a request head that its parser accepted.
#pragma once

#include <boost/beast/http/message.hpp>

namespace bootgate::server {

struct HeadCheck {
    // The status to answer with, or 0 when the head is acceptable.
    unsigned refusal = 0;
    // Whether the client waits for "100 Continue" before it sends the body.
    bool expectsContinue = false;
};

// Checks the message framing and the fields a relay depends on; Beast's parser
// accepts some ambiguous forms that a backend could read differently.
HeadCheck checkHead(const boost::beast::http::request_header<>& head);

}  // namespace bootgate::server
