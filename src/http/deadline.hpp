// Bounding waits on sockets by a deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "http/first_to_end.hpp"
#include "http/nothrow_awaitable.hpp"

namespace bootgate {

using Clock = std::chrono::steady_clock;

// Closes `socket` once `deadline` has passed, which ends any operation waiting on it.
// Ends quietly, leaving the socket alone, when cancelled first.
template <typename Socket>
boost::asio::awaitable<void> closeAtDeadline(Clock::time_point deadline, Socket& socket)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    const auto [cancelled] = co_await timer.async_wait(nothrowAwaitable);
    boost::system::error_code ignored;
    if (!cancelled) socket.close(ignored);
}

// Runs `operation`, which waits on `socket`; closes the socket if `deadline` passes first.
// Returns the operation's result when it ended on its own before the deadline; none when the
// deadline passed or the operation failed with an exception. Closing the socket, rather than
// cancelling the operation, stops composed operations that do not pass cancellation on. Both run
// on the caller's executor, which must run one handler at a time (a strand or a single thread).
template <typename T, typename Socket>
boost::asio::awaitable<std::optional<T>> beforeDeadline(boost::asio::awaitable<T> operation, Socket& socket,
                                                        Clock::time_point deadline)
{
    auto ended = co_await firstToEnd(std::move(operation), closeAtDeadline(deadline, socket));
    if (ended.index() != 0) co_return std::nullopt;
    co_return std::optional<T>(std::move(std::get<0>(ended)));
}

}  // namespace bootgate
