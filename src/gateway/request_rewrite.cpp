/*
 * Builds the request head for the backend in three steps that must run in order: the client's head
 * is copied, the copy is pointed at the backend, and the result is serialized. The copy holds only
 * what the relay sets itself, plus views of the client's fields, which are filtered when the head
 * is written. A field the relay sets must therefore also be dropped by that filter, or it could go
 * out twice.
 */
#include "gateway/request_rewrite.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/range/iterator_range.hpp>

#include "http/checked_field.hpp"
#include "http/hop_by_hop.hpp"
#include "http/message_head.hpp"

namespace bootgate::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

constexpr std::string_view forwardedFor = "X-Forwarded-For";

bool named(std::string_view name, const std::vector<std::string_view>& connectionOptions)
{
    for (const auto option : connectionOptions) {
        if (beast::iequals(name, option)) {
            return true;
        }
    }
    return false;
}

// Fields of the client's that never go on as they are: the hop-by-hop ones,
// and those the relay sets itself.
bool replacedOrDropped(const beast::http::fields::value_type& field,
                       const std::vector<std::string_view>& connectionOptions)
{
    // Host and Content-Length are set anew from the settings and the parsed framing.
    if (field.name() == beast::http::field::host || field.name() == beast::http::field::content_length ||
        http::isHopByHop(field.name())) {
        return true;
    }
    // The client's X-Forwarded-For lines are dropped because their values are already joined in
    // the relay's own field.
    return beast::iequals(field.name_string(), forwardedFor) || named(field.name_string(), connectionOptions);
}

// Whether the client sent `name` for the backend, not just for its connection.
bool passedOn(const beast::http::fields& fields, beast::http::field name,
              const std::vector<std::string_view>& connectionOptions)
{
    // A field that the Connection header names will be dropped, so it counts as absent here too.
    return fields.count(name) > 0 && !named(beast::http::to_string(name), connectionOptions);
}

}  // namespace

std::string clientAddress(const tcp::endpoint& remote)
{
    auto address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

std::string serializeRequestHead(const OutgoingRequest& out)
{
    std::string head;
    head.reserve(512);
    head += out.method;
    head += ' ';
    head += out.target;
    head += " HTTP/1.1\r\n";
    if (out.clientFields) {
        for (const auto& field : *out.clientFields) {
            if (!replacedOrDropped(field, out.connectionOptions)) {
                http::appendField(head, field.name_string(), field.value());
            }
        }
    }
    http::appendFields(head, out.own);
    head += "\r\n";
    return head;
}

std::optional<OutgoingRequest> copyRequest(const ClientRequestHead& r)
{
    const auto& fields = r.fields;
    OutgoingRequest out;
    out.method = r.methodString;
    out.clientFields = &fields;
    for (const auto& field : boost::make_iterator_range(fields.equal_range(beast::http::field::connection))) {
        for (auto option : beast::http::token_list{field.value()}) {
            // The options are views into the client's header values, valid only while that head
            // lives.
            out.connectionOptions.push_back(option);
        }
    }

    if (http::hasToken(fields, beast::http::field::connection, "upgrade") &&
        fields.count(beast::http::field::upgrade) > 0) {
        out.upgradeProtocol = std::string(fields.find(beast::http::field::upgrade)->value());
    }
    if (http::hasToken(fields, beast::http::field::te, "trailers")) {
        // Of whatever TE lists, only the wish for trailers is set anew.
        out.own.set(beast::http::field::te, "trailers");
    }
    if (!out.upgradeProtocol.empty()) {
        out.own.set(beast::http::field::connection, "Upgrade");
        if (!http::setField(out.own, beast::http::field::upgrade, out.upgradeProtocol)) {
            return std::nullopt;
        }
    }

    std::string addresses;
    if (!named(forwardedFor, out.connectionOptions)) {
        // Client lines "a" and "b" from address c become "a, b, c". If Connection names the field,
        // the client's lines are left out and only c goes on. The separator is added only after
        // something non-empty, so an empty first line leaves no leading comma.
        for (const auto& field : boost::make_iterator_range(fields.equal_range(forwardedFor))) {
            (addresses.empty() ? addresses : addresses += ", ") += field.value();
        }
    }
    (addresses.empty() ? addresses : addresses += ", ") += clientAddress(r.remote);
    if (!http::setField(out.own, forwardedFor, addresses)) {
        return std::nullopt;
    }

    // Gzip is asked for only where the relay can undo it unnoticed: a client that sent its own
    // Accept-Encoding gets what it asked for, a range would count bytes of the encoded form, and a
    // HEAD answer has no body to decode.
    if (!passedOn(fields, beast::http::field::accept_encoding, out.connectionOptions) &&
        !passedOn(fields, beast::http::field::range, out.connectionOptions) && r.method != beast::http::verb::head) {
        out.own.set(beast::http::field::accept_encoding, "gzip");
        out.askedForGzip = true;
    }
    // The framing comes from the parsed request, never from what is left of
    // the client's fields: a Connection header may name Content-Length.
    if (r.chunked) {
        // Chunked wins over a length; with neither, no framing field is written.
        out.own.set(beast::http::field::transfer_encoding, "chunked");
    } else if (auto length = r.contentLength) {
        out.own.set(beast::http::field::content_length, std::to_string(*length));
    }
    return out;
}

void directRequest(OutgoingRequest& out, const ClientRequestHead& r, const BackendSettings& settings)
{
    const bool ipv6Literal = settings.host.find(':') != std::string::npos;
    // A host with a colon needs brackets to set it apart from the port: "a::b" with port "80"
    // gives "[a::b]:80".
    out.own.set(beast::http::field::host,
                (ipv6Literal ? "[" + settings.host + "]" : settings.host) + ":" + settings.port);
    if (r.target.starts_with('/')) {
        out.target = std::string(r.target);
    } else {
        // For other target forms the parts are joined again: path "/a" and query "b=1" give
        // "/a?b=1", and an empty path becomes "/".
        out.target = r.path.empty() ? "/" : std::string(r.path);
        if (!r.query.empty()) {
            (out.target += '?') += r.query;
        }
    }
}

}  // namespace bootgate::gateway
