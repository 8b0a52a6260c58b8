// The connections that one request may be sent on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "client/transport.hpp"
#include "http/deadline.hpp"

namespace bootgate::client {

// First a connection that the hand-over or the idle pool may supply; then,
// only when that one was reused and failed as stale (Exchange::failedAsStale),
// a new one. A server may close an idle connection just as it is taken, but a
// new connection that fails has failed for good. Used by one coroutine.
class ConnectionAttempts {
public:
    ConnectionAttempts(HttpTransport& transport, std::string_view host, std::string_view port,
                       Clock::time_point deadline = Clock::time_point::max(), ConnectionHandOver* handOver = nullptr);

    // The next connection to try, or none when none is left; `ec` is set
    // when connecting failed. Call again only after the last one failed as stale.
    boost::asio::awaitable<std::optional<BackendConnection>> next(boost::system::error_code& ec);

private:
    HttpTransport& transport_;
    const std::string_view host_;
    const std::string_view port_;
    const Clock::time_point deadline_;
    ConnectionHandOver* const handOver_;
    enum class Stage { first, afterReused, done } stage_ = Stage::first;
};

}  // namespace bootgate::client
