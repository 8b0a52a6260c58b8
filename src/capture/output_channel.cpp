#include "capture/output_channel.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace bootgate::capture {

namespace asio = boost::asio;

// A closed channel refuses to hand out what it still buffers, so the end is an
// item of its own (nullopt) and the channel itself is never closed.
struct OutputChannel::Queue {
    Queue(const asio::any_io_executor& executor, std::size_t capacity) : channel(executor, capacity) {}

    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)> channel;
};

OutputChannel::OutputChannel(const asio::any_io_executor& executor, std::size_t capacity)
    : queue_(std::make_unique<Queue>(executor, capacity)), capacity_(capacity)
{
}

OutputChannel::~OutputChannel() = default;

// While the queue has room, an item goes in at once: waiting for a turn of
// the loop per line would cost the producer more than the line itself.
asio::awaitable<void> OutputChannel::push(std::string item)
{
    if (queue_->channel.try_send(boost::system::error_code{}, std::move(item))) {
        co_return;
    }
    co_await queue_->channel.async_send(boost::system::error_code{}, std::move(item), asio::use_awaitable);
}

asio::awaitable<void> OutputChannel::close()
{
    co_await queue_->channel.async_send(boost::system::error_code{}, std::nullopt, asio::use_awaitable);
}

asio::awaitable<std::optional<std::string>> OutputChannel::pop()
{
    if (drained_) {
        co_return std::nullopt;
    }
    auto item = co_await queue_->channel.async_receive(asio::use_awaitable);
    drained_ = !item.has_value();
    co_return item;
}

asio::awaitable<void> OutputChannel::popQueued(std::vector<std::string>& items)
{
    items.clear();
    auto first = co_await pop();
    if (!first) {
        co_return;
    }
    items.push_back(std::move(*first));
    const auto take = [this, &items](boost::system::error_code, std::optional<std::string> item) {
        if (item) {
            items.push_back(std::move(*item));
        } else {
            drained_ = true;
        }
    };
    while (items.size() < capacity_ && !drained_ && queue_->channel.try_receive(take)) {
    }
}

}  // namespace bootgate::capture
