// The request as the backend receives it: plain functions over headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "gateway/backend_settings.hpp"

namespace bootgate::gateway {

// What the rewriting reads of a client's request: its head as parsed, the
// framing its parser found, and where it came from.
struct ClientRequestHead {
    const boost::beast::http::fields& fields;
    boost::beast::http::verb method;
    std::string_view methodString;
    std::string_view target;  // as received
    std::string_view path;    // escaped, of any target form
    std::string_view query;   // raw, without its '?'
    bool chunked = false;
    std::optional<std::uint64_t> contentLength;
    boost::asio::ip::tcp::endpoint remote;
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
// "X-Forwarded-For" extended, the transport's gzip wish, and the framing of
// the parsed request.
OutgoingRequest copyRequest(const ClientRequestHead& in);

// Points the outgoing copy at the backend: its address as Host, and the
// client's escaped path and raw query as received.
void directRequest(OutgoingRequest& out, const ClientRequestHead& in, const BackendSettings& backend);

std::string serializeRequestHead(const OutgoingRequest& out);

// The client's address as X-Forwarded-For carries it: an IPv4-mapped IPv6
// address in its IPv4 form, IPv6 without brackets.
std::string clientAddress(const boost::asio::ip::tcp::endpoint& remote);

}  // namespace bootgate::gateway
