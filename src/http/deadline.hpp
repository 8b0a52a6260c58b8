// Bounding waits on sockets by a deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

namespace bootgate {

using Clock = std::chrono::steady_clock;

// Closes `socket` once `deadline` has passed, which ends any operation waiting on it.
// Ends quietly, leaving the socket alone, when cancelled first.
template <typename Socket>
boost::asio::awaitable<void> closeAtDeadline(Clock::time_point deadline, Socket& socket)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (!ec) socket.close(ec);
}

// Runs `operation`, which waits on `socket`; closes the socket if `deadline` passes first.
// Returns false when the deadline passed. Closing the socket, rather than cancelling the operation,
// stops composed operations that do not pass cancellation on. Both run on the caller's executor,
// which must run one handler at a time (a strand or a single thread).
template <typename Socket>
boost::asio::awaitable<bool> beforeDeadline(boost::asio::awaitable<void> operation, Socket& socket,
                                            Clock::time_point deadline)
{
    using namespace boost::asio::experimental::awaitable_operators;
    const auto finished = co_await (std::move(operation) || closeAtDeadline(deadline, socket));
    co_return finished.index() == 0;
}

}  // namespace bootgate
