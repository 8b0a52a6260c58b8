#include "client/name_lookup.hpp"

#include <algorithm>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "support/fixture_backend.hpp"
#include "support/wait.hpp"

namespace bootgate::client {
namespace {

using namespace bootgate::test;
using namespace std::chrono_literals;
using asio::ip::tcp;
using boost::system::error_code;

struct Answer {
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
};

asio::awaitable<Answer> lookUp(NameLookup& names, std::string host, Clock::duration timeLimit)
{
    auto [ec, endpoints] = co_await names.resolve(std::move(host), "80", Clock::now() + timeLimit);
    co_return Answer{std::move(endpoints), ec};
}

std::future<Answer> startLookUp(IoThreads& io, NameLookup& names, std::string host, Clock::duration timeLimit = 5s)
{
    return asio::co_spawn(asio::make_strand(io.context()), lookUp(names, std::move(host), timeLimit), asio::use_future);
}

Answer answerOf(std::future<Answer>& answer)
{
    if (answer.wait_for(10s) != std::future_status::ready) {
        throw std::runtime_error("no answer in time");
    }
    return answer.get();
}

// Answers "10.0.0.<n>" for the host "host<n>" after `delay`, and counts the look-ups running at once.
struct SlowNames {
    explicit SlowNames(Clock::duration delay) : state(std::make_shared<State>(delay)) {}

    struct State {
        explicit State(Clock::duration delay) : delay(delay) {}
        const Clock::duration delay;
        std::mutex mutex;
        int running = 0;
        int mostRunning = 0;
    };

    BlockingNameLookup lookup() const
    {
        // Owns its state: look-up threads may run it after the test has ended.
        return [state = state](const std::string& host, const std::string& port, error_code& ec) {
            {
                std::lock_guard lock(state->mutex);
                state->mostRunning = std::max(state->mostRunning, ++state->running);
            }
            std::this_thread::sleep_for(state->delay);  // the slow name server's answer time
            {
                std::lock_guard lock(state->mutex);
                --state->running;
            }
            if (!host.starts_with("host")) {
                ec = asio::error::host_not_found;
                return std::vector<tcp::endpoint>();
            }
            const auto address = asio::ip::make_address("10.0.0." + host.substr(4));
            return std::vector<tcp::endpoint>{{address, static_cast<unsigned short>(std::stoi(port))}};
        };
    }

    int mostRunning() const
    {
        std::lock_guard lock(state->mutex);
        return state->mostRunning;
    }

    std::shared_ptr<State> state;
};

TEST(NameLookup, RunsLookUpsSideBySideEachWithItsOwnAnswer)
{
    SlowNames slow(400ms);
    IoThreads io;
    NameLookup names(slow.lookup());

    const auto started = Clock::now();
    std::vector<std::future<Answer>> answers;
    for (int i = 1; i <= 8; ++i) {
        answers.push_back(startLookUp(io, names, "host" + std::to_string(i)));
    }
    answers.push_back(startLookUp(io, names, "unknown"));
    for (int i = 1; i <= 8; ++i) {
        const auto answer = answerOf(answers[i - 1]);
        EXPECT_FALSE(answer.ec);
        EXPECT_EQ(answer.endpoints,
                  std::vector<tcp::endpoint>({{asio::ip::make_address("10.0.0." + std::to_string(i)), 80}}));
    }
    EXPECT_EQ(answerOf(answers.back()).ec, asio::error::host_not_found);
    EXPECT_LT(Clock::now() - started, 800ms);
    EXPECT_EQ(slow.mostRunning(), 9);
}

TEST(NameLookup, RunsNoMoreLookUpsAtOnceThanItHasThreads)
{
    SlowNames slow(100ms);
    IoThreads io;
    NameLookup names(slow.lookup(), 3);

    std::vector<std::future<Answer>> answers;
    for (int i = 1; i <= 8; ++i) {
        answers.push_back(startLookUp(io, names, "host" + std::to_string(i)));
    }
    for (auto& answer : answers) {
        EXPECT_FALSE(answerOf(answer).ec);
    }
    EXPECT_EQ(slow.mostRunning(), 3);
}

TEST(NameLookup, GivesUpAtTheDeadlineWithoutHoldingUpOthers)
{
    SlowNames slow(1s);
    SlowNames fast(50ms);
    IoThreads io;
    NameLookup names(
        [slow = slow.lookup(), fast = fast.lookup()](const std::string& host, const std::string& port, error_code& ec) {
            return host == "host1" ? slow(host, port, ec) : fast(host, port, ec);
        });

    const auto started = Clock::now();
    auto late = startLookUp(io, names, "host1", 200ms);
    auto quick = startLookUp(io, names, "host2");
    EXPECT_FALSE(answerOf(quick).ec);
    EXPECT_EQ(answerOf(late).ec, asio::error::timed_out);
    EXPECT_LT(Clock::now() - started, 700ms);
}

TEST(NameLookup, RefusesNamesLongerThanDnsCarries)
{
    SlowNames slow(0ms);
    IoThreads io;
    NameLookup names(slow.lookup());
    auto answer = startLookUp(io, names, "host1" + std::string(249, '0'));
    EXPECT_EQ(answerOf(answer).ec, asio::error::host_not_found);
    EXPECT_EQ(slow.mostRunning(), 0);
}

// The look-up outlives both the NameLookup and the io_context its waiter ran on: its answer must
// go nowhere (run under AddressSanitizer and ThreadSanitizer to see a late post).
TEST(NameLookup, DropsAnAnswerThatComesAfterItsEnd)
{
    auto release = std::make_shared<std::promise<void>>();
    auto returned = std::make_shared<std::promise<void>>();
    // Held by the look-up function alone, which goes with the last look-up thread: once it has
    // gone, that thread is past any post it might have made.
    auto threadsRunning = std::make_shared<int>();
    const std::weak_ptr<int> anyThreadRunning = threadsRunning;
    {
        IoThreads io;
        NameLookup names([gate = release->get_future().share(), returned, held = std::move(threadsRunning)](
                             const std::string&, const std::string&, error_code&) {
            gate.wait();
            returned->set_value();
            return std::vector<tcp::endpoint>{{asio::ip::address_v4::loopback(), 80}};
        });
        auto answer = startLookUp(io, names, "host1", 10s);
        EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
    }
    const auto lookUpReturned = returned->get_future();
    release->set_value();
    EXPECT_EQ(lookUpReturned.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waitFor([&] { return anyThreadRunning.expired(); }, 5s));
}

TEST(NameLookup, AsksTheSystemByDefault)
{
    IoThreads io;
    NameLookup names;
    auto answer = startLookUp(io, names, "localhost");
    const auto [endpoints, ec] = answerOf(answer);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_FALSE(endpoints.empty());
    for (const auto& endpoint : endpoints) {
        EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint;
        EXPECT_EQ(endpoint.port(), 80);
    }
}

}  // namespace
}  // namespace bootgate::client
