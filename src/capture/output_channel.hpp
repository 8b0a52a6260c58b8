// Bounded first-in, first-out queue of output lines between one producer and
// one consumer, which may run on different threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace bootgate::capture {

class OutputChannel {
public:
    // Handlers of waiting operations that carry no executor of their own run on
    // `executor`; a coroutine always resumes on its own.
    OutputChannel(const boost::asio::any_io_executor& executor, std::size_t capacity);
    ~OutputChannel();
    OutputChannel(const OutputChannel&) = delete;
    OutputChannel& operator=(const OutputChannel&) = delete;

    // Waits while `capacity` items are queued. Producer only, before close().
    boost::asio::awaitable<void> push(std::string item);

    // Marks the end of the items; waits like push() for room for the mark.
    // Producer only, once.
    boost::asio::awaitable<void> close();

    // The oldest item; nullopt once the queue is closed and every item pushed
    // before the close has been taken. Consumer only.
    boost::asio::awaitable<std::optional<std::string>> pop();

    // Waits like pop() for the oldest item, then adds every item already
    // queued behind it, up to the capacity, into `items` (emptied first).
    // Leaves `items` empty once the queue is closed and drained. Consumer only.
    boost::asio::awaitable<void> popQueued(std::vector<std::string>& items);

private:
    struct Queue;
    std::unique_ptr<Queue> queue_;
    std::size_t capacity_;
    bool drained_ = false;
};

}  // namespace bootgate::capture
