// A task that another can stop at its next safe point (between two reads,
// two accepts), and then send on or end for good: the stop of a take-over.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace bootgate {

// Both sides run on the executor given, one handler at a time: the task
// checks pausing() before each wait, and parks; whoever asked waits until it
// has parked, then decides. A pause asked for after the task has ended finds
// it parked.
class PausePoint {
public:
    explicit PausePoint(const boost::asio::any_io_executor& executor);

    // The asking side. After ask(), the asker cancels whatever the task waits
    // on, so that it reaches its safe point.
    void ask() { pausing_ = true; }
    boost::asio::awaitable<void> untilParked();
    void decide(bool goOn);

    // The task's side.
    bool pausing() const { return pausing_; }
    // True to go on, false to end.
    boost::asio::awaitable<bool> park();
    void ended();

private:
    enum class Decision { none, goOn, end };

    bool pausing_ = false;
    bool parked_ = false;
    Decision decision_ = Decision::none;
    boost::asio::steady_timer parkedSignal_;
    boost::asio::steady_timer decisionSignal_;
};

}  // namespace bootgate
