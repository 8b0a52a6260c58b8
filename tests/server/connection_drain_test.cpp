// A server letting its connections go once another process serves its port:
// each ends between two requests, with nothing it read left unanswered.
#include "server/connection_drain.hpp"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "server/response_writer.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace bootgate::server {
namespace {

namespace asio = boost::asio;
using test::RawClient;
using test::TestServer;
using namespace std::chrono_literals;

// Runs a drain against a server whose answers the test can hold back, and watches from raw clients
// when each connection is closed. The fixture ties a ConnectionDrain to the server's serving
// loops. The /slow handler counts its start and then waits for `released_`, so a test can begin
// the drain at a known point of a request. The drain's callback fulfils a promise, and its future
// tells the test that no connection is left.
constexpr auto grace = 300ms;
const std::string request = "GET /quick HTTP/1.1\r\nHost: t\r\n\r\n";
const std::string slowRequest = "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n";

// A server whose /slow answers once the test releases it.
class DrainTest : public ::testing::Test {
protected:
    DrainTest()
    {
        // The drain needs the loops of a server that is already built, yet is declared ahead of it
        // so as to be destroyed after it. The optional allows both: it is filled only here, once
        // all members exist.
        drain_.emplace(server_.servingLoops(), grace);
        auto router = std::make_shared<Router>();
        router->handle("/quick",
                       [](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.write("quick"); });
        router->handle("/slow", [this](ResponseWriter& w, Request&) -> asio::awaitable<void> {
            ++slowStarted_;
            asio::steady_timer poll(co_await asio::this_coro::executor);
            // Waits on a timer instead of blocking the thread, so the loop can serve its other
            // connections and take part in the drain meanwhile.
            while (!released_) {
                poll.expires_after(1ms);
                co_await poll.async_wait(asio::use_awaitable);
            }
            co_await w.write("slow");
        });
        ServerSettings settings;
        settings.drain = &*drain_;
        server_.serve(router, settings);
    }

    void startDraining()
    {
        // A promise takes its value only once, so a test starts the drain once.
        drain_->drain([this] { noneLeft_.set_value(); });
    }
    bool noneLeftWithin(std::chrono::milliseconds limit)
    {
        // Waiting does not use the future up, so a test can ask again after a first "not yet".
        return noneLeftSeen_.wait_for(limit) == std::future_status::ready;
    }

    // Outlive the server, whose loops hold the connections counted by the drain.
    std::atomic<int> slowStarted_ = 0;
    std::atomic<bool> released_ = false;
    std::promise<void> noneLeft_;
    std::future<void> noneLeftSeen_ = noneLeft_.get_future();
    std::optional<ConnectionDrain> drain_;
    TestServer server_;
};

TEST_F(DrainTest, ClosesAConnectionBetweenRequestsAndFinishesOneInTheMiddle)
{
    RawClient idle(server_.port());
    idle.send(request);
    EXPECT_EQ(idle.read().body(), "quick");
    RawClient busy(server_.port());
    busy.send(slowRequest);
    // The handler has started, so this request was read before the drain begins.
    ASSERT_TRUE(test::waitFor([&] { return slowStarted_ == 1; }));
    EXPECT_EQ(drain_->connections(), 2u);

    startDraining();
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_FALSE(noneLeftWithin(50ms));  // the slow answer is still on its way
    released_ = true;
    const auto answer = busy.read();
    EXPECT_EQ(answer.result_int(), 200);
    EXPECT_EQ(answer.body(), "slow");
    EXPECT_TRUE(busy.closedByServer());
    EXPECT_TRUE(noneLeftWithin(5000ms));
}

TEST_F(DrainTest, AnswersEveryRequestAlreadyReadBeforeClosing)
{
    RawClient pipelining(server_.port());
    // All three requests go out in one write, and the drain begins while the first is still being
    // answered, so the other two are answered under the drain.
    pipelining.send(slowRequest + request + request);
    ASSERT_TRUE(test::waitFor([&] { return slowStarted_ == 1; }));
    startDraining();
    released_ = true;
    EXPECT_EQ(pipelining.read().body(), "slow");
    EXPECT_EQ(pipelining.read().body(), "quick");
    EXPECT_EQ(pipelining.read().body(), "quick");
    EXPECT_TRUE(pipelining.closedByServer());
    EXPECT_TRUE(noneLeftWithin(5000ms));
}

TEST_F(DrainTest, ARequestSentDuringTheAnswerIsServed)
{
    RawClient client(server_.port());
    client.send(slowRequest);
    ASSERT_TRUE(test::waitFor([&] { return slowStarted_ == 1; }));
    client.send(request);  // stays in the kernel: nothing reads while /slow answers
    startDraining();
    released_ = true;
    EXPECT_EQ(client.read().body(), "slow");
    EXPECT_EQ(client.read().body(), "quick");
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(DrainTest, ARequestThatArrivedWithTheCloseIsServed)
{
    RawClient client(server_.port());
    client.send(request);
    EXPECT_EQ(client.read().body(), "quick");
    // With every serving loop held up, the next request arrives and the
    // drain cancels the connection's wait: the loop sees both at once, and
    // the socket, looked at, says a request is there.
    std::promise<void> holdUp;
    // Shared, because each serving loop waits for the same release through its own copy.
    auto released = holdUp.get_future().share();
    std::atomic<int> held = 0;
    for (const auto& loop : server_.servingLoops()) {
        asio::post(loop, [released, &held] {
            ++held;
            // Blocks the loop's thread on purpose: nothing else on that loop can run until the
            // release.
            released.wait();
        });
    }
    // Both loops must be held before the request is sent; a loop still running could answer it
    // before the drain starts.
    ASSERT_TRUE(test::waitFor([&] { return held == 2; }));
    client.send(request);
    startDraining();
    holdUp.set_value();
    EXPECT_EQ(client.read().body(), "quick");
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(DrainTest, AFreshConnectionGetsItsGraceForTheFirstRequest)
{
    RawClient late(server_.port());
    RawClient silent(server_.port());
    // A connection counts before it has sent anything, but it is accepted some time after the
    // client connects, so the count is waited for.
    ASSERT_TRUE(test::waitFor([&] { return drain_->connections() == 2; }));
    startDraining();
    // A third of 300ms is 100ms, which leaves the late client about 200ms to send its first
    // request.
    std::this_thread::sleep_for(grace / 3);  // within the grace
    late.send(request);
    EXPECT_EQ(late.read().body(), "quick");
    EXPECT_TRUE(late.closedByServer());
    const auto closing = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.closedByServer());
    // The clock starts after the late client is done, when part of the grace is gone. The extra
    // second allows for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - closing, grace + 1000ms);
    EXPECT_TRUE(noneLeftWithin(5000ms));
}

// The callback must come even when there is no connection whose end could set it off.
TEST_F(DrainTest, WithNoConnectionNoneIsLeftAtOnce)
{
    startDraining();
    EXPECT_TRUE(noneLeftWithin(1000ms));
}

}  // namespace
}  // namespace bootgate::server
