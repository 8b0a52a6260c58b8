// Bounding waits on sockets by a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace bootgate {

using Clock = std::chrono::steady_clock;

// Closes `socket` once `deadline` has passed, unless it is destroyed first: every operation
// waiting on the socket then ends. Closing the socket, rather than cancelling an operation, stops
// composed operations that do not pass cancellation on. One timer and no coroutine of its own:
// the operations it bounds stay in their caller's. Lives on the socket's executor, which must run
// one handler at a time (a strand or a single thread).
template <typename Socket>
class SocketDeadline {
public:
    SocketDeadline(Socket& socket, Clock::time_point deadline)
        : timer_(socket.get_executor(), deadline), state_(std::make_shared<State>())
    {
        timer_.async_wait([&socket, state = state_](boost::system::error_code ec) {
            // A handler already on its way when the deadline was dropped must leave the socket alone.
            if (ec || state->dropped) {
                return;
            }
            state->passed = true;
            socket.close(ec);
        });
    }
    ~SocketDeadline()
    {
        state_->dropped = true;
        timer_.cancel();
    }
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;

    // Whether the deadline passed and closed the socket.
    bool passed() const { return state_->passed; }

private:
    struct State {
        bool passed = false;
        bool dropped = false;
    };
    boost::asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

// Awaits `operation`, which waits on `socket`, and closes the socket if `deadline` passes first.
// Returns the operation's result when it ended before the deadline; none when the deadline passed.
template <typename T, typename Socket>
boost::asio::awaitable<std::optional<T>> beforeDeadline(boost::asio::awaitable<T> operation, Socket& socket,
                                                        Clock::time_point deadline)
{
    const SocketDeadline<Socket> bound(socket, deadline);
    T result = co_await std::move(operation);
    if (bound.passed()) {
        co_return std::nullopt;
    }
    co_return std::optional<T>(std::move(result));
}

}  // namespace bootgate
