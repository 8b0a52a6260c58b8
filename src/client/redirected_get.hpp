// A GET that follows redirects, over plain HTTP or TLS, under one deadline.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/deadline.hpp"

namespace bootgate::client {

class HttpTransport;
class ConnectionHandOver;

// Why a GET ended without a final answer, besides the transport's own errors (a connect or read
// that failed, asio::error::timed_out at the deadline).
enum class GetError {
    unsupportedUrl = 1,  // no URL, no host, or a scheme other than http and https
    tooManyRedirects,    // the answer to the last request allowed was a redirect
    peerRefused,         // GetOptions::mayFollowTo turned a redirect's connection down
};

boost::system::error_code make_error_code(GetError error);

struct GetOptions {
    // For the whole GET: connecting, sending, every redirect and the final answer's head.
    Clock::time_point deadline = Clock::time_point::max();
    // Requests in all: the first one and one for each redirect followed.
    int maxRequests = 10;
    // The User-Agent field's value.
    std::string_view userAgent;
    // Offers its connection to each plain-HTTP request, and keeps the connection that served the
    // last answer when it can serve again (see HttpTransport::release).
    ConnectionHandOver* handOver = nullptr;
    // Asked about each new plain-HTTP connection opened for a URL that a redirect gave, before
    // anything is sent on it; false ends the GET with GetError::peerRefused. TLS connections are
    // not asked. Empty: every peer will do.
    std::function<bool(const boost::asio::ip::tcp::socket&)> mayFollowTo;
};

// GETs `url`, following each redirect (301, 302, 303, 307 or 308 with a Location, read as
// resolveRedirectLocation reads it) with a GET of the URL it gives, and returns the status of the
// final answer; interim answers are skipped. The request heads are written by hand: a few fixed
// fields (Host, Proxy-Authorization when a proxy wants it, User-Agent, Accept-Encoding: gzip), in
// absolute form through an HTTP proxy. Only the heads of answers are read; a plain connection
// whose answer came whole with its head can serve again, and goes back to the transport. On
// failure: the error and status 0. Must be awaited on an executor that runs one handler at a time
// (a strand or a single thread).
boost::asio::awaitable<std::tuple<boost::system::error_code, unsigned>> getFollowingRedirects(HttpTransport& transport,
                                                                                              std::string url,
                                                                                              GetOptions options);

}  // namespace bootgate::client

template <>
struct boost::system::is_error_code_enum<bootgate::client::GetError> : std::true_type {};
