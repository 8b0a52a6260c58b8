/*
 * Checks the bounded queue between coroutines: what was pushed before the close can still be
 * popped, a push waits while the queue is full, and order holds across threads. The producer
 * coroutine pushes its items and then closes, and the consumers pop until a count or the end is
 * reached.
 */
#include "capture/output_channel.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/bounded_run.hpp"

namespace bootgate::capture {

namespace asio = boost::asio;
namespace {

// The items are taken by value, so they live in the coroutine's frame; the channel and the counter
// are references and must outlive it.
asio::awaitable<void> pushAll(OutputChannel& channel, std::vector<std::string> items, std::atomic<int>& pushed)
{
    for (auto& item : items) {
        co_await channel.push(std::move(item));
        // Counted only after the push has completed, so a push that waits does not show.
        ++pushed;
    }
    co_await channel.close();
}

asio::awaitable<void> popAll(OutputChannel& channel, std::vector<std::optional<std::string>>& popped, int count)
{
    for (int i = 0; i < count; ++i) {
        popped.push_back(co_await channel.pop());
    }
}

TEST(OutputChannel, HandsOutEverythingPushedBeforeTheClose)
{
    asio::io_context context;
    OutputChannel channel(context.get_executor(), 100);
    std::atomic<int> pushed = 0;
    asio::co_spawn(context, pushAll(channel, {"a\n", "b\n", "c\n"}, pushed), asio::detached);
    // Returns with nothing popped yet, as three items fit into the 100 places and the close
    // follows them.
    context.run();

    std::vector<std::optional<std::string>> popped;
    asio::co_spawn(context, popAll(channel, popped, 5), asio::detached);
    // A context that ran out of work is stopped; without the restart the next run would return at
    // once.
    context.restart();
    context.run();
    // Each pop after the last item gives nullopt again, not just the first.
    EXPECT_EQ(popped, (std::vector<std::optional<std::string>>{"a\n", "b\n", "c\n", std::nullopt, std::nullopt}));
}

TEST(OutputChannel, PushWaitsWhileFull)
{
    asio::io_context context;
    OutputChannel channel(context.get_executor(), 2);
    std::atomic<int> pushed = 0;
    asio::co_spawn(context, pushAll(channel, {"1", "2", "3", "4"}, pushed), asio::detached);
    // poll runs what is ready and returns, so the third push can stay suspended without blocking
    // the test.
    context.poll();
    EXPECT_EQ(pushed, 2);

    std::vector<std::optional<std::string>> popped;
    asio::co_spawn(context, popAll(channel, popped, 1), asio::detached);
    context.poll();
    // Popping "1" frees one place: "3" goes in, and "4" waits.
    EXPECT_EQ(pushed, 3);
    EXPECT_EQ(popped, (std::vector<std::optional<std::string>>{"1"}));
}

asio::awaitable<void> checkSequence(OutputChannel& channel, int& received, bool& inOrder, bool& closed)
{
    while (auto item = co_await channel.pop()) {
        inOrder = inOrder && *item == std::to_string(received);
        ++received;
    }
    closed = true;
}

TEST(OutputChannel, KeepsOrderAcrossThreads)
{
    constexpr int count = 50000;
    asio::io_context context(4);
    OutputChannel channel(context.get_executor(), 3);
    std::vector<std::string> items;
    for (int i = 0; i < count; ++i) {
        items.push_back(std::to_string(i));
    }
    std::atomic<int> pushed = 0;
    // Plain variables suffice: one coroutine writes them, and the test reads them after runWithin
    // has returned.
    int received = 0;
    bool inOrder = true;
    bool closed = false;
    asio::co_spawn(context, pushAll(channel, std::move(items), pushed), asio::detached);
    asio::co_spawn(context, checkSequence(channel, received, inOrder, closed), asio::detached);
    test::runWithin(context, 4, std::chrono::minutes(1));
    EXPECT_TRUE(closed);
    EXPECT_EQ(received, count);
    EXPECT_TRUE(inOrder);
}

}  // namespace
}  // namespace bootgate::capture
