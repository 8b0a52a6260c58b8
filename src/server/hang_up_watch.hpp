// Telling that a client has gone, while its answer is on the way.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/inbound_connection.hpp"

namespace bootgate::server {

// Bytes of a client's next request that a watch reads ahead into the
// connection's buffer at most; past them the client is held back by its own
// socket, and its hang-up is no longer watched for.
inline constexpr std::size_t readAheadLimit = 64 * 1024;

// Watches a client whose request has been read whole for its hang-up (its
// connection closed, reset or shut down for sending) while its answer is on
// the way, and calls `onHangUp` on the connection's loop once the socket
// confirms it, unless the watch has ended first. A readiness event is only a
// hint: each one is followed by a read that never waits, and only its end of
// stream or its error counts. Bytes it finds belong to the client's next
// request and are kept in the connection's buffer, up to readAheadLimit.
// One pending wait on the connection's own registration, no coroutine; the
// connection must outlive the watch, and nothing else may read the socket
// meanwhile.
class HangUpWatch {
public:
    HangUpWatch(InboundConnection& connection, std::function<void()> onHangUp);
    // Stops watching; bytes read ahead stay in the buffer.
    ~HangUpWatch();
    HangUpWatch(const HangUpWatch&) = delete;
    HangUpWatch& operator=(const HangUpWatch&) = delete;

    bool hungUp() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The same watch as an awaitable: completes once the client hangs up, or
// when cancelled.
boost::asio::awaitable<void> waitForHangUp(InboundConnection& connection);

}  // namespace bootgate::server
