// The request as the backend receives it: plain functions over headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The copy of a client's request that goes to the backend. The client's
// fields are not copied: those that go on are read from the client's head,
// which must outlive this, when the head is written.
struct OutgoingRequest {
    std::string_view method;
    std::string target;
    const boost::beast::http::fields* clientFields = nullptr;
    // Names the client's Connection lists: they concern its connection alone.
    std::vector<std::string_view> connectionOptions;
    // What the relay sets itself, after the client's fields that go on.
    boost::beast::http::fields own;
    std::string upgradeProtocol;  // the protocol asked for, empty when none
    bool askedForGzip = false;    // Accept-Encoding added by the relay, so it decodes
};

// The request as the backend receives it: the client's method, headers and
// path and query byte for byte, with connection-level headers removed,
// "X-Forwarded-For" extended, the transport's gzip wish, and the framing of
// the parsed request. None when a field the relay builds from the client's
// would pass the field limit (X-Forwarded-For lines too long together).
std::optional<OutgoingRequest> copyRequest(const ClientRequestHead& in);

// Points the outgoing copy at the backend: its address as Host, and the
// client's escaped path and raw query as received.
void directRequest(OutgoingRequest& out, const ClientRequestHead& in, const BackendSettings& settings);

std::string serializeRequestHead(const OutgoingRequest& out);

// The client's address as X-Forwarded-For carries it: an IPv4-mapped IPv6
// address in its IPv4 form, IPv6 without brackets.
std::string clientAddress(const boost::asio::ip::tcp::endpoint& remote);

}  // namespace bootgate::gateway
