// The request as the backend receives it: plain functions over headers.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

#include "gateway/backend_settings.hpp"

namespace bootgate {
class Request;
}  // namespace bootgate

namespace bootgate::gateway {

// The copy of a client's request that goes to the backend.
struct OutgoingRequest {
    std::string method;
    std::string target;
    boost::beast::http::fields fields;
    std::string upgradeProtocol;  // the protocol asked for, empty when none
    bool askedForGzip = false;    // Accept-Encoding added by the relay, so it decodes
};

// The request as the backend receives it: the client's method, headers and
// path and query byte for byte, with connection-level headers removed,
// "X-Forwarded-For" extended, the transport's gzip wish, and the framing of
// the parsed request.
OutgoingRequest copyRequest(const Request& r);

// Points the outgoing copy at the backend: its address as Host, and the
// client's escaped path and raw query as received.
void directRequest(OutgoingRequest& out, const Request& r, const BackendSettings& backend);

std::string serializeRequestHead(const OutgoingRequest& out);

// The client's address as X-Forwarded-For carries it: an IPv4-mapped IPv6
// address in its IPv4 form, IPv6 without brackets.
std::string clientAddress(const boost::asio::ip::tcp::endpoint& remote);

}  // namespace bootgate::gateway
