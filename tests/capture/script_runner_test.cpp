#include "capture/script_runner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/bounded_run.hpp"
#include "support/capture_line_cases.hpp"
#include "support/temp_dir.hpp"

namespace bootgate::capture {

namespace asio = boost::asio;
namespace {

using test::TempDir;

struct CapturedOutput {
    std::vector<std::string> items;
    bool finished = false;  // the runner returned and the queue was closed and drained
};

asio::awaitable<void> takeAll(OutputChannel& channel, CapturedOutput& output, std::atomic<bool>& closed)
{
    while (auto item = co_await channel.pop()) {
        output.items.push_back(std::move(*item));
    }
    closed = true;
}

// Runs the script on two threads, with a consumer taking every item as it
// comes, for at most a minute.
CapturedOutput captureScript(const std::filesystem::path& script)
{
    asio::io_context context(2);
    OutputChannel channel(context.get_executor(), 100);
    CapturedOutput output;
    std::atomic<bool> runnerDone = false;
    std::atomic<bool> closed = false;
    asio::co_spawn(context, runScript(script.string(), channel, test::lineLimit),
                   [&runnerDone](std::exception_ptr failure) {
                       test::rethrowFailure(failure);
                       runnerDone = true;
                   });
    asio::co_spawn(context, takeAll(channel, output, closed), test::rethrowFailure);
    test::runWithin(context, 2, std::chrono::minutes(1));
    output.finished = runnerDone && closed;
    return output;
}

std::string quoted(const std::filesystem::path& path)
{
    return "'" + path.string() + "'";
}

// A script that makes the case's writes, each from a file of its own.
std::filesystem::path writeCaseScript(const TempDir& dir, const test::LineCase& lineCase)
{
    std::string script;
    for (std::size_t i = 0; i < lineCase.writes.size(); ++i) {
        const auto& write = lineCase.writes[i];
        const auto file = dir.writeFile("write" + std::to_string(i), write.bytes);
        script += "cat " + quoted(file) + (write.stream == test::Stream::err ? " >&2\n" : "\n");
    }
    return dir.writeFile("case.sh", script);
}

TEST(ScriptRunner, AppliesTheLineRules)
{
    for (const auto& lineCase : test::lineCases()) {
        SCOPED_TRACE(lineCase.name);
        TempDir dir;
        const auto output = captureScript(writeCaseScript(dir, lineCase));
        EXPECT_TRUE(output.finished);
        EXPECT_EQ(output.items, lineCase.items);
    }
}

std::vector<std::string> repeated(const std::string& item, std::size_t count)
{
    return std::vector<std::string>(count, item);
}

TEST(ScriptRunner, ReadsStderrMeanwhileButLogsItAfterStdout)
{
    // 300 KiB to stderr while stdout stays open: more than a pipe holds, so a
    // runner that left stderr unread until stdout ends would never finish.
    TempDir dir;
    const auto script = dir.writeFile("script.sh", R"(
        echo out-first
        line=$(printf '%01023d' 0)
        for i in {1..300}; do echo "$line" >&2; done
        echo out-last
    )");
    const auto output = captureScript(script);
    ASSERT_TRUE(output.finished);
    auto expected = std::vector<std::string>{"out-first\n", "out-last\n"};
    const auto stderrLines = repeated(std::string(1023, '0') + "\n", 300);
    expected.insert(expected.end(), stderrLines.begin(), stderrLines.end());
    EXPECT_EQ(output.items, expected);
}

// Runs the script in the background, on two threads, and notes when each item
// arrives, so that a test can watch the output while the script still runs.
class LiveCapture {
public:
    using Clock = std::chrono::steady_clock;

    explicit LiveCapture(const std::filesystem::path& script) : channel_(context_.get_executor(), 100)
    {
        asio::co_spawn(context_, runScript(script.string(), channel_, test::lineLimit), test::rethrowFailure);
        asio::co_spawn(context_, takeAll(), test::rethrowFailure);
        runner_ = std::jthread([this] { test::runWithin(context_, 2, std::chrono::minutes(1)); });
    }

    // When `item` arrived, waiting for it up to `limit`; nullopt if it did not.
    std::optional<Clock::time_point> arrival(const std::string& item, Clock::duration limit)
    {
        std::unique_lock lock(mutex_);
        std::optional<Clock::time_point> when;
        arrived_.wait_for(lock, limit, [&] {
            const auto found =
                std::find_if(items_.begin(), items_.end(), [&](const auto& seen) { return seen.first == item; });
            if (found != items_.end()) {
                when = found->second;
            }
            return when.has_value();
        });
        return when;
    }

    // Every item, once the runner has ended (at most a minute).
    std::vector<std::string> finish()
    {
        runner_.join();
        std::vector<std::string> items;
        for (const auto& [item, when] : items_) {
            items.push_back(item);
        }
        return items;
    }

private:
    asio::awaitable<void> takeAll()
    {
        while (auto item = co_await channel_.pop()) {
            std::lock_guard lock(mutex_);
            items_.emplace_back(std::move(*item), Clock::now());
            arrived_.notify_all();
        }
    }

    asio::io_context context_{2};
    OutputChannel channel_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::pair<std::string, Clock::time_point>> items_;
    std::jthread runner_;
};

constexpr auto liveWithin = std::chrono::seconds(1);

// Ends the process whose id the script wrote into `pidFile`, once it exists.
void endProcessNamedIn(const std::filesystem::path& pidFile)
{
    for (int attempt = 0; attempt < 200 && !std::filesystem::exists(pidFile); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // looks again until the file is there
    }
    std::ifstream in(pidFile);
    pid_t pid = 0;
    if (in >> pid && pid > 0) {
        ::kill(pid, SIGTERM);
    }
}

TEST(ScriptRunner, StderrComesOnceStdoutEndsThoughABackgroundProcessHoldsIt)
{
    // The usual launch script: the backend goes to the background with the
    // script's standard error, and lives on after the script.
    TempDir dir;
    const auto pidFile = dir.path() / "holder.pid";
    const auto script = dir.writeFile("script.sh", R"(
        echo err-early >&2
        echo out-last
        exec 1>&-
        echo err-late >&2
        sleep 40 &
        echo $! > )" + quoted(pidFile) + "\n");
    LiveCapture capture(script);
    const auto stdoutEnd = capture.arrival("out-last\n", std::chrono::seconds(10));
    ASSERT_TRUE(stdoutEnd);
    const auto stderrShown = capture.arrival("err-late\n", liveWithin);
    endProcessNamedIn(pidFile);
    ASSERT_TRUE(stderrShown) << "standard error waited for its holder to end";
    EXPECT_LE(*stderrShown - *stdoutEnd, liveWithin);
    EXPECT_EQ(capture.finish(), (std::vector<std::string>{"out-last\n", "err-early\n", "err-late\n"}));
}

TEST(ScriptRunner, StderrLinesAfterStdoutEndsComeAsTheyAreWritten)
{
    // The script writes each line only once the test has seen the one before,
    // so every line must come while the script still runs.
    TempDir dir;
    const auto script = dir.writeFile("script.sh", R"(
        echo err-early >&2
        echo out-last
        exec 1>&-
        for i in 1 2 3; do
            echo "err-$i" >&2
            for try in {1..200}; do [ -e )" + quoted(dir.path()) +
                                                       R"(/seen-$i ] && break; sleep 0.05; done
        done
    )");
    LiveCapture capture(script);
    ASSERT_TRUE(capture.arrival("out-last\n", std::chrono::seconds(10)));
    for (int i = 1; i <= 3; ++i) {
        const std::string item = "err-" + std::to_string(i) + "\n";
        const bool shown = capture.arrival(item, liveWithin).has_value();
        dir.writeFile("seen-" + std::to_string(i), "");
        EXPECT_TRUE(shown) << item << " did not come while the script ran";
    }
    EXPECT_EQ(capture.finish(),
              (std::vector<std::string>{"out-last\n", "err-early\n", "err-1\n", "err-2\n", "err-3\n"}));
}

TEST(ScriptRunner, AfterALineTooLongTheScriptStillRunsToItsEnd)
{
    TempDir dir;
    const auto finishedMark = dir.path() / "finished";
    const auto script = dir.writeFile("script.sh", R"(
        echo first
        head -c 70000 /dev/zero | tr '\0' x; echo
        echo not-delivered
        head -c 1048576 /dev/zero
        head -c 1048576 /dev/zero >&2
        touch )" + quoted(finishedMark) + "\n");
    const auto output = captureScript(script);
    EXPECT_TRUE(output.finished);
    EXPECT_EQ(output.items, std::vector<std::string>{"first\n"});
    EXPECT_TRUE(std::filesystem::exists(finishedMark));
}

// A listening socket on loopback, opened without close-on-exec.
class InheritableListener {
public:
    InheritableListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool listening = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                               ::listen(fd_, 1) == 0;
        EXPECT_TRUE(listening);
    }
    ~InheritableListener() { ::close(fd_); }
    InheritableListener(const InheritableListener&) = delete;
    InheritableListener& operator=(const InheritableListener&) = delete;

private:
    int fd_;
};

// The gateway ignores SIGPIPE; so does the test while this lives.
class SigpipeIgnored {
public:
    SigpipeIgnored() : previous_(std::signal(SIGPIPE, SIG_IGN)) {}
    ~SigpipeIgnored() { std::signal(SIGPIPE, previous_); }
    SigpipeIgnored(const SigpipeIgnored&) = delete;
    SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

private:
    void (*previous_)(int);
};

// "fd -> target" lines of `ls -l /proc/PID/fd`, by descriptor number.
std::map<int, std::string> parseDescriptors(const std::vector<std::string>& items)
{
    std::map<int, std::string> descriptors;
    for (const auto& item : items) {
        const auto arrow = item.find(" -> ");
        if (arrow == std::string::npos) {
            continue;
        }
        const auto numberStart = item.rfind(' ', arrow - 1) + 1;
        descriptors[std::stoi(item.substr(numberStart, arrow - numberStart))] =
            item.substr(arrow + 4, item.size() - arrow - 5);
    }
    return descriptors;
}

TEST(ScriptRunner, ChildGetsNullStdinTwoPipesAndNothingElse)
{
    InheritableListener listener;
    SigpipeIgnored sigpipeIgnored;
    TempDir dir;
    const auto script = dir.writeFile("script.sh", R"(
        ls -l /proc/$$/fd
        if read -r line; then echo "stdin: data"; else echo "stdin: end"; fi
        yes | head -n 1 >/dev/null
        echo "yes: ${PIPESTATUS[0]}"
    )");
    const auto output = captureScript(script);
    ASSERT_TRUE(output.finished);

    const auto descriptors = parseDescriptors(output.items);
    ASSERT_TRUE(descriptors.contains(0) && descriptors.contains(1) && descriptors.contains(2));
    EXPECT_EQ(descriptors.at(0), "/dev/null");
    EXPECT_TRUE(descriptors.at(1).starts_with("pipe:"));
    EXPECT_TRUE(descriptors.at(2).starts_with("pipe:"));
    EXPECT_NE(descriptors.at(1), descriptors.at(2));
    for (const auto& [fd, target] : descriptors) {
        // Beyond 0 to 2, bash holds only the script it reads.
        if (fd > 2) {
            EXPECT_EQ(target, script.string()) << "descriptor " << fd;
        }
    }
    const auto said = [&](const std::string& line) {
        return std::find(output.items.begin(), output.items.end(), line) != output.items.end();
    };
    EXPECT_TRUE(said("stdin: end\n"));
    // Killed by SIGPIPE (128 + 13), not a write failing with EPIPE.
    EXPECT_TRUE(said("yes: 141\n"));
}

// Sets PATH for as long as it lives.
class PathOverride {
public:
    explicit PathOverride(const std::string& path)
    {
        if (const char* previous = std::getenv("PATH")) {
            previous_ = previous;
        }
        ::setenv("PATH", path.c_str(), 1);
    }
    ~PathOverride()
    {
        if (previous_) {
            ::setenv("PATH", previous_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    PathOverride(const PathOverride&) = delete;
    PathOverride& operator=(const PathOverride&) = delete;

private:
    std::optional<std::string> previous_;
};

TEST(ScriptRunner, WithoutBashClosesTheQueueEmpty)
{
    TempDir dir;
    const auto script = dir.writeFile("script.sh", "echo hello\n");
    const auto output = [&] {
        PathOverride emptyPath(dir.path().string());
        return captureScript(script);
    }();
    EXPECT_TRUE(output.finished);
    EXPECT_TRUE(output.items.empty());
}

TEST(ScriptRunner, MissingScriptGivesBashsMessage)
{
    TempDir dir;
    const auto missing = dir.path() / "missing.sh";
    const auto output = captureScript(missing);
    EXPECT_TRUE(output.finished);
    ASSERT_EQ(output.items.size(), 1u);
    EXPECT_TRUE(output.items[0].starts_with("bash: " + missing.string() + ": ")) << output.items[0];
    EXPECT_TRUE(output.items[0].ends_with("\n"));
}

}  // namespace
}  // namespace bootgate::capture
