#include "gateway/request_rewrite.hpp"

#include <boost/range/iterator_range.hpp>

#include "http/hop_by_hop.hpp"
#include "http/message_head.hpp"

namespace bootgate::gateway {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

std::string clientAddress(const tcp::endpoint& remote)
{
    auto address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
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
    appendFields(head, out.fields);
    head += "\r\n";
    return head;
}

OutgoingRequest copyRequest(const ClientRequestHead& r)
{
    OutgoingRequest out;
    out.method = std::string(r.methodString);
    out.fields = r.fields;
    auto& fields = out.fields;

    if (hasToken(fields, http::field::connection, "upgrade") && fields.count(http::field::upgrade) > 0)
        out.upgradeProtocol = std::string(fields.find(http::field::upgrade)->value());
    const bool trailersWanted = hasToken(fields, http::field::te, "trailers");

    removeHopByHopHeaders(fields);
    if (trailersWanted) fields.set(http::field::te, "trailers");
    if (!out.upgradeProtocol.empty()) {
        fields.set(http::field::connection, "Upgrade");
        fields.set(http::field::upgrade, out.upgradeProtocol);
    }

    std::string forwardedFor;
    for (const auto& field : boost::make_iterator_range(fields.equal_range("X-Forwarded-For")))
        (forwardedFor.empty() ? forwardedFor : forwardedFor += ", ") += field.value();
    (forwardedFor.empty() ? forwardedFor : forwardedFor += ", ") += clientAddress(r.remote);
    fields.set("X-Forwarded-For", forwardedFor);

    if (fields.count(http::field::accept_encoding) == 0 && fields.count(http::field::range) == 0 &&
        r.method != http::verb::head) {
        fields.set(http::field::accept_encoding, "gzip");
        out.askedForGzip = true;
    }
    // The framing comes from the parsed request, never from what is left of
    // the client's fields: a Connection header may name Content-Length.
    fields.erase(http::field::content_length);
    if (r.chunked)
        fields.set(http::field::transfer_encoding, "chunked");
    else if (auto length = r.contentLength)
        fields.set(http::field::content_length, std::to_string(*length));
    return out;
}

void directRequest(OutgoingRequest& out, const ClientRequestHead& r, const BackendSettings& backend)
{
    const bool ipv6Literal = backend.host.find(':') != std::string::npos;
    out.fields.set(http::field::host, (ipv6Literal ? "[" + backend.host + "]" : backend.host) + ":" + backend.port);
    if (r.target.starts_with('/')) {
        out.target = std::string(r.target);
    } else {
        out.target = r.path.empty() ? "/" : std::string(r.path);
        if (!r.query.empty()) (out.target += '?') += r.query;
    }
}

}  // namespace bootgate::gateway
