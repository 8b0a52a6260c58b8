#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

namespace bootgate {
class ResponseWriter;
class Request;
}  // namespace bootgate

namespace bootgate::gateway {

class HttpTransport;
class ConnectionHandOver;

struct BackendAddress {
    std::string host;
    std::string port;
};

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
// "X-Forwarded-For" extended, and the transport's gzip wish.
OutgoingRequest copyRequest(const Request& r);

// Points the outgoing copy at the backend: its address as Host, and the
// client's escaped path and raw query as received.
void directRequest(OutgoingRequest& out, const Request& r, const BackendAddress& backend);

// Relays one request to the backend and its answer back to the client,
// protocol switches included; answers 502 when the backend cannot be used.
// A connection held by `handOver` is used first.
boost::asio::awaitable<void> proxyRequest(ResponseWriter& w, Request& r, HttpTransport& transport,
                                          const BackendAddress& backend, ConnectionHandOver* handOver = nullptr);

}  // namespace bootgate::gateway
