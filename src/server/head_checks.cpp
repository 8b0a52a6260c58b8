/*
 * Judges a parsed request head before the request is served. Version, Host, Content-Length,
 * transfer codings and Expect are checked in that order, and the first failure decides the status.
 * A head that passes never combines Content-Length with chunked coding, so two framings cannot
 * compete.
 */
#include "server/head_checks.hpp"

#include <algorithm>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include "http/transfer_coding.hpp"

namespace bootgate::server {

namespace beast = boost::beast;

namespace {

bool isDigits(std::string_view value)
{
    return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

HeadCheck checkHead(const beast::http::request_header<>& head)
{
    if (head.version() / 10 != 1) {
        return {505};
    }
    const bool http11 = head.version() >= 11;

    const auto hosts = head.count(beast::http::field::host);
    // HTTP/1.0 may leave Host out; a repeated one is refused in both versions.
    if (hosts > 1 || (http11 && hosts == 0)) {
        return {400};
    }
    if (hosts == 1) {
        auto host = head[beast::http::field::host];
        if (!host.empty() && !boost::urls::parse_authority(host)) {
            return {400};
        }
    }

    // Counted first, because looking the field up by name yields only its first value.
    const auto lengths = head.count(beast::http::field::content_length);
    if (lengths > 1) {
        return {400};
    }
    if (lengths == 1 && !isDigits(head[beast::http::field::content_length])) {
        return {400};
    }

    switch (http::readTransferCodings(head)) {
    case http::TransferCodings::none: break;
    case http::TransferCodings::malformed: return {400};
    // 501 is kept for HTTP/1.1 without a Content-Length; otherwise the framing itself is refused
    // as 400.
    case http::TransferCodings::unsupported: return {http11 && lengths == 0 ? 501u : 400u};
    case http::TransferCodings::chunked:
        if (!http11 || lengths > 0) {
            return {400};
        }
        break;
    }

    // An Expect field in an HTTP/1.0 request is ignored.
    if (auto expect = head.find(beast::http::field::expect); expect != head.end() && http11) {
        if (!beast::iequals(expect->value(), "100-continue")) {
            return {417};
        }
        return {0, true};
    }
    return {};
}

}  // namespace bootgate::server
