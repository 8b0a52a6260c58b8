#include "runtime/pause_point.hpp"

#include "runtime/nothrow_awaitable.hpp"

namespace bootgate {

namespace asio = boost::asio;

// Each signal is a timer that never expires: cancelling it wakes its waiter,
// which then looks at the state it waits for.
PausePoint::PausePoint(const asio::any_io_executor& executor)
    : parkedSignal_(executor, asio::steady_timer::time_point::max()),
      decisionSignal_(executor, asio::steady_timer::time_point::max())
{
}

asio::awaitable<void> PausePoint::untilParked()
{
    while (!parked_) {
        co_await parkedSignal_.async_wait(nothrowAwaitable);
    }
}

void PausePoint::decide(bool goOn)
{
    decision_ = goOn ? Decision::goOn : Decision::end;
    decisionSignal_.cancel();
}

asio::awaitable<bool> PausePoint::park()
{
    parked_ = true;
    parkedSignal_.cancel();
    while (decision_ == Decision::none) {
        co_await decisionSignal_.async_wait(nothrowAwaitable);
    }
    const bool goOn = decision_ == Decision::goOn;
    decision_ = Decision::none;
    pausing_ = false;
    parked_ = false;
    co_return goOn;
}

void PausePoint::ended()
{
    parked_ = true;
    parkedSignal_.cancel();
}

}  // namespace bootgate
