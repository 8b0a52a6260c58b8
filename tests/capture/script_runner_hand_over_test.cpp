// A runner stopping between two reads and another going on from where it
// stood, as in a take-over: every line comes out once, in order.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "capture/script_runner.hpp"
#include "support/bounded_run.hpp"
#include "support/capture_line_cases.hpp"
#include "support/temp_dir.hpp"

namespace bootgate::capture {

namespace asio = boost::asio;
namespace {

using test::TempDir;

struct HandOverCase {
    const char* name;
    // Runs with $1 set to a file that the test creates once the hand-over is
    // done: `waitForGo` blocks until then.
    const char* script;
    // Where the first runner stands when it hands over: its phase, the line
    // in progress and what standard error held.
    CapturePhase handOverIn;
    const char* pendingLine;
    const char* heldStderr;
    std::vector<std::string> items;
};

// At most half a minute, so that a failed test leaves no script behind.
const std::string waitForGo = "for i in $(seq 3000); do [ -e \"$1\" ] && break; sleep 0.01; done\n";

std::vector<HandOverCase> cases()
{
    const std::string tooLong(test::lineLimit, 'x');
    return {
        {"while both streams are open, with a line in progress and standard error held",
         "echo out1; echo err1 >&2; printf part\nWAIT\nprintf 'ial\\n'; echo out2; echo err2 >&2\n",
         CapturePhase::bothStreams,
         "part",
         "err1\n",
         {"out1\n", "partial\n", "out2\n", "err1\n", "err2\n"}},
        {"after standard output ended",
         "echo out1; echo err1 >&2; exec 1>&-\nWAIT\necho err2 >&2\n",
         CapturePhase::stderrOnly,
         "",
         "",
         {"out1\n", "err1\n", "err2\n"}},
        {"after both pipes ended, with the script still running",
         "echo out1; printf last >&2; exec 1>&- 2>&-\nWAIT\n",
         CapturePhase::scriptExit,
         "",
         "",
         {"out1\n", "last\n"}},
        {"while the rest is dropped after a line too long",
         "echo out1; printf '%*s\\n' 65536 '' | tr ' ' x; echo err1 >&2\nWAIT\necho out2; echo err2 >&2\n",
         CapturePhase::discarding,
         "",
         "",
         {"out1\n"}},
    };
}

std::string withWait(const char* script)
{
    std::string text = script;
    text.replace(text.find("WAIT\n"), 5, waitForGo);
    return text;
}

// Pauses `runner` until it stands where the case says, letting it go on
// between looks.
asio::awaitable<CarriedCapture> pauseWhere(ScriptRunner& runner, const HandOverCase& handOver)
{
    asio::steady_timer between(co_await asio::this_coro::executor);
    for (;;) {
        co_await runner.pause();
        auto carried = co_await runner.carry();
        if (carried.phase == handOver.handOverIn && carried.pendingLine == handOver.pendingLine &&
            carried.heldStderr == handOver.heldStderr) {
            co_return carried;
        }
        runner.resumeReading();
        between.expires_after(std::chrono::milliseconds(5));
        co_await between.async_wait(asio::use_awaitable);
    }
}

struct Taken {
    std::vector<std::string> items;
    bool closed = false;
};

asio::awaitable<void> takeAll(OutputChannel& channel, Taken& run)
{
    while (auto item = co_await channel.pop()) {
        run.items.push_back(std::move(*item));
    }
    run.closed = true;
}

// The first runner lets go where the case says, the second goes on, then the
// script.
asio::awaitable<void> handOver(const HandOverCase& handOverCase, ScriptRunner& first, ScriptRunner& second,
                               std::filesystem::path go)
{
    auto carried = co_await pauseWhere(first, handOverCase);
    first.letGo();
    std::ofstream(go).put('\n');
    co_await second.run(std::move(carried));
}

asio::awaitable<void> pauseAndResume(ScriptRunner& runner, int times)
{
    asio::steady_timer between(co_await asio::this_coro::executor);
    for (int pause = 0; pause < times; ++pause) {
        co_await runner.pause();
        runner.resumeReading();
        between.expires_after(std::chrono::milliseconds(1));
        co_await between.async_wait(asio::use_awaitable);
    }
}

TEST(ScriptRunnerHandOver, AnotherRunnerGoesOnWhereTheFirstStopped)
{
    for (const auto& handOverCase : cases()) {
        SCOPED_TRACE(handOverCase.name);
        TempDir dir;
        const auto script = dir.writeFile("script.sh", withWait(handOverCase.script));
        const auto go = dir.path() / "go";
        // bash runs the script with its path; the go file is its first argument.
        const auto launcher = dir.writeFile("launch.sh", "exec bash '" + script.string() + "' '" + go.string() + "'\n");

        asio::io_context context(2);
        OutputChannel channel(context.get_executor(), 100);
        ScriptRunner first(context.get_executor(), channel, test::lineLimit);
        ScriptRunner second(context.get_executor(), channel, test::lineLimit);
        Taken run;
        asio::co_spawn(context, first.run(launcher.string()), test::rethrowFailure);
        asio::co_spawn(context, takeAll(channel, run), test::rethrowFailure);
        asio::co_spawn(context, handOver(handOverCase, first, second, go), test::rethrowFailure);
        test::runWithin(context, 2, std::chrono::seconds(30));
        EXPECT_TRUE(run.closed);
        EXPECT_EQ(run.items, handOverCase.items);
    }
}

TEST(ScriptRunnerHandOver, ARunnerThatPausedGoesOnAsIfNothingHappened)
{
    TempDir dir;
    const auto script = dir.writeFile("script.sh", "for i in $(seq 1 2000); do echo out$i; echo err$i >&2; done\n");
    asio::io_context context(2);
    OutputChannel channel(context.get_executor(), 100);
    ScriptRunner runner(context.get_executor(), channel, test::lineLimit);
    Taken run;
    asio::co_spawn(context, runner.run(script.string()), test::rethrowFailure);
    asio::co_spawn(context, takeAll(channel, run), test::rethrowFailure);
    asio::co_spawn(context, pauseAndResume(runner, 50), test::rethrowFailure);
    test::runWithin(context, 2, std::chrono::seconds(30));
    std::vector<std::string> expected;
    for (const char* stream : {"out", "err"}) {
        for (int i = 1; i <= 2000; ++i) {
            expected.push_back(stream + std::to_string(i) + "\n");
        }
    }
    EXPECT_TRUE(run.closed);
    EXPECT_EQ(run.items, expected);
    std::size_t bytes = 0;
    for (const auto& item : expected) {
        bytes += item.size();
    }
    EXPECT_EQ(runner.pushedBytes(), bytes);
}

}  // namespace
}  // namespace bootgate::capture
