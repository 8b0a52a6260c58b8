// The connections that one request may be sent on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "client/transport.hpp"
#include "runtime/deadline.hpp"

namespace bootgate::client {

// Whether a request may ride a connection that served earlier requests (see mayReuseConnection).
enum class Reuse { allowed, never };

// With reuse allowed, first a connection that the hand-over or the idle pool may supply; then,
// only when that one was reused and its exchange may be sent again (mayResend), a new one. A
// server may close an idle connection just as it is taken, but a new connection that fails has
// failed for good. Without reuse, one new connection. Used by one coroutine.
class ConnectionAttempts {
public:
    ConnectionAttempts(HttpTransport& transport, std::string_view host, std::string_view port, Reuse reuse,
                       Clock::time_point deadline = Clock::time_point::max(), ConnectionHandOver* handOver = nullptr);

    // The next connection to try, or none when none is left, with the error when connecting
    // failed. Call again only after the last one's exchange may be sent again.
    boost::asio::awaitable<std::tuple<boost::system::error_code, std::optional<OutboundConnection>>> next();

private:
    HttpTransport& transport_;
    const std::string_view host_;
    const std::string_view port_;
    const Clock::time_point deadline_;
    ConnectionHandOver* const handOver_;
    enum class Stage { first, afterReused, done } stage_;
};

}  // namespace bootgate::client
