#include "capture/script_runner.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "capture/script_process.hpp"
#include "runtime/nothrow_awaitable.hpp"

namespace bootgate::capture {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

// Large reads drain a full pipe (see startScript) in few turns.
constexpr std::size_t readBytes = 256 * 1024;

// Without a pidfd (kernels before 5.3) the script's end is polled for.
constexpr std::chrono::milliseconds exitPollInterval{50};

// One read's buffer, on the heap rather than in the coroutine's frame.
struct ReadBuffer {
    std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(readBytes);
    asio::mutable_buffer buffer() const { return asio::buffer(bytes.get(), readBytes); }
};

// Through syscall(), so that a C library without the wrapper still builds.
UniqueFd openPidFd(pid_t pid)
{
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

enum class Reaped { yes, notYet };

Reaped tryReap(pid_t pid)
{
    int status = 0;
    pid_t result = 0;
    do {
        result = ::waitpid(pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    // An error (the child is gone already) ends the wait as well.
    return result == 0 ? Reaped::notYet : Reaped::yes;
}

// Closes a stream whose descriptor another process may share: released from
// the loop first, since the kernel keeps an event registration for as long as
// any copy of the descriptor is open.
void closeShared(std::optional<asio::posix::stream_descriptor>& stream)
{
    if (stream && stream->is_open()) {
        ::close(stream->release());
    }
    stream.reset();
}

}  // namespace

asio::awaitable<void> runScript(std::string scriptPath, OutputChannel& outputChan, std::size_t maxLineBytes)
{
    ScriptRunner runner(co_await asio::this_coro::executor, outputChan, maxLineBytes);
    co_await runner.run(std::move(scriptPath));
}

ScriptRunner::ScriptRunner(const asio::any_io_executor& executor, OutputChannel& outputChan, std::size_t maxLineBytes)
    : strand_(asio::make_strand(executor)), outputChan_(outputChan), splitter_(maxLineBytes), pausePoint_(strand_)
{
}

asio::awaitable<void> ScriptRunner::run(std::string scriptPath)
{
    co_await asio::co_spawn(strand_, startThenDrive(std::move(scriptPath)), asio::use_awaitable);
}

asio::awaitable<void> ScriptRunner::startThenDrive(std::string scriptPath)
{
    if (auto script = startScript(scriptPath)) {
        ownChild_ = script->pid;
        stdout_.emplace(strand_, script->stdoutPipe.release());
        stderr_.emplace(strand_, script->stderrPipe.release());
        if (UniqueFd pidFd = openPidFd(script->pid)) {
            exitWatch_.emplace(strand_, pidFd.release());
        }
        phase_ = CapturePhase::bothStreams;
    } else {
        phase_ = CapturePhase::scriptExit;
    }
    co_await drive();
}

// Each phase ends having moved on to the next, or paused where it stood.
asio::awaitable<void> ScriptRunner::drive()
{
    for (;;) {
        if (pausePoint_.pausing()) {
            const bool goOn = co_await parkUntilDecided();
            if (!goOn) {
                co_await awaitScriptEnd();
                break;
            }
        }
        switch (phase_) {
        case CapturePhase::bothStreams: co_await relayBothStreams(); continue;
        case CapturePhase::stderrOnly: co_await relayStderrAfterStdout(); continue;
        case CapturePhase::discarding: co_await discardOpenPipes(); continue;
        case CapturePhase::scriptExit: co_await waitForScriptExit(); continue;
        case CapturePhase::ended: break;
        }
        break;
    }
    ended_ = true;
    pausePoint_.ended();
}

// True to go on reading, false when the pipes now belong to another gateway.
asio::awaitable<bool> ScriptRunner::parkUntilDecided()
{
    const bool goOn = co_await pausePoint_.park();
    if (!goOn) {
        closeShared(stdout_);
        closeShared(stderr_);
        if (ownChild_ == 0) {
            closeShared(exitWatch_);
        }
    }
    co_return goOn;
}

asio::awaitable<void> ScriptRunner::pushLines()
{
    while (auto line = splitter_.nextLine()) {
        line->push_back('\n');
        pushedBytes_ += line->size();
        co_await outputChan_.push(std::move(*line));
    }
}

asio::awaitable<void> ScriptRunner::finishLastLine()
{
    if (auto lastLine = splitter_.finish()) {
        lastLine->push_back('\n');
        pushedBytes_ += lastLine->size();
        co_await outputChan_.push(std::move(*lastLine));
    }
}

// Splits what the stream carries into lines and pushes each as it comes.
asio::awaitable<ScriptRunner::StreamEnd> ScriptRunner::relayStream(Stream& stream)
{
    ReadBuffer chunk;
    for (;;) {
        if (pausePoint_.pausing()) {
            co_return StreamEnd::paused;
        }
        const auto [error, bytesRead] = co_await stream.async_read_some(chunk.buffer(), nothrowAwaitable);
        splitter_.feed({chunk.bytes.get(), bytesRead});
        co_await pushLines();
        if (splitter_.tooLong()) {
            co_return StreamEnd::lineTooLong;
        }
        if (error == asio::error::eof) {
            co_return StreamEnd::endOfStream;
        }
        if (error == asio::error::operation_aborted && pausePoint_.pausing()) {
            co_return StreamEnd::paused;
        }
        if (error) {
            co_return StreamEnd::readError;
        }
    }
}

asio::awaitable<ScriptRunner::StreamEnd> ScriptRunner::relayStdout()
{
    const auto end = co_await relayStream(*stdout_);
    if (end != StreamEnd::paused) {
        stdoutEnded_ = true;
        error_code ignored;
        stderr_->cancel(ignored);
    }
    co_return end;
}

// Standard error is read all along, so that a script writing more to it than
// its pipe holds never blocks while standard output is still open; its bytes
// are held until standard output ends (or a pause), which cancels the read
// in progress.
asio::awaitable<void> ScriptRunner::holdStderr()
{
    ReadBuffer chunk;
    while (!stdoutEnded_ && !pausePoint_.pausing()) {
        const auto [error, bytesRead] = co_await stderr_->async_read_some(chunk.buffer(), nothrowAwaitable);
        hold({chunk.bytes.get(), bytesRead});
        if (error) {
            co_return;
        }
    }
}

// Held bytes go in chunks filled to the brim: as much as the log may come to
// be held here, so it grows without a doubling string's spare room, and goes
// out chunk by chunk, each freed once its lines are queued. A chunk is
// allocated exactly like a block of the log, so the memory a relayed chunk
// frees is what the log's next block takes: the log's growth and the chunks'
// release then keep the process near the size of the final log.
void ScriptRunner::hold(std::string_view bytes)
{
    while (!bytes.empty()) {
        if (held_.empty() || held_.back().size == outputBlockBytes) {
            held_.push_back({std::make_shared_for_overwrite<char[]>(outputBlockBytes), 0});
        }
        HeldChunk& last = held_.back();
        const std::size_t taken = std::min(bytes.size(), outputBlockBytes - last.size);
        std::copy_n(bytes.data(), taken, last.bytes.get() + last.size);
        last.size += taken;
        bytes.remove_prefix(taken);
    }
}

asio::awaitable<void> ScriptRunner::relayBothStreams()
{
    stdoutEnded_ = false;
    const auto end = co_await (relayStdout() && holdStderr());
    switch (end) {
    case StreamEnd::paused: co_return;
    case StreamEnd::endOfStream:
        closeShared(stdout_);
        phase_ = CapturePhase::stderrOnly;
        co_return;
    case StreamEnd::lineTooLong: phase_ = CapturePhase::discarding; co_return;
    case StreamEnd::readError:
        // After a read error on standard output, standard error is not shown;
        // the line in progress still is.
        closeShared(stdout_);
        held_.clear();
        finishAfterDiscard_ = true;
        phase_ = CapturePhase::discarding;
        co_return;
    }
}

// After standard output's end: what standard error held, then the rest of it
// line by line as it comes. A pipe that has ended just ends again.
asio::awaitable<void> ScriptRunner::relayStderrAfterStdout()
{
    for (; !held_.empty(); held_.pop_front()) {
        splitter_.feed({held_.front().bytes.get(), held_.front().size});
        co_await pushLines();
        if (splitter_.tooLong()) {
            held_.clear();
            phase_ = CapturePhase::discarding;
            co_return;
        }
    }
    const auto end = stderr_ ? co_await relayStream(*stderr_) : StreamEnd::endOfStream;
    if (end == StreamEnd::paused) {
        co_return;
    }
    if (end == StreamEnd::lineTooLong) {
        phase_ = CapturePhase::discarding;
        co_return;
    }
    closeShared(stderr_);
    co_await finishLastLine();
    phase_ = CapturePhase::scriptExit;
}

// Reads and drops the rest, so that a script that keeps writing can still
// end. True once the stream has ended.
asio::awaitable<bool> ScriptRunner::discardRest(std::optional<Stream>& stream)
{
    if (!stream) {
        co_return true;
    }
    ReadBuffer chunk;
    for (;;) {
        if (pausePoint_.pausing()) {
            co_return false;
        }
        const auto [error, dropped] = co_await stream->async_read_some(chunk.buffer(), nothrowAwaitable);
        if (error == asio::error::operation_aborted && pausePoint_.pausing()) {
            co_return false;
        }
        if (error) {
            closeShared(stream);
            co_return true;
        }
    }
}

asio::awaitable<void> ScriptRunner::discardOpenPipes()
{
    held_.clear();
    const auto [stdoutDone, stderrDone] = co_await (discardRest(stdout_) && discardRest(stderr_));
    if (!stdoutDone || !stderrDone) {
        co_return;
    }
    if (finishAfterDiscard_) {
        co_await finishLastLine();
    }
    phase_ = CapturePhase::scriptExit;
}

asio::awaitable<void> ScriptRunner::waitForScriptExit()
{
    const bool ended = co_await awaitScriptEnd();
    if (!ended) {
        co_return;
    }
    co_await outputChan_.close();
    phase_ = CapturePhase::ended;
}

// True once the script has ended, and has been reaped if it is this process's
// child; false on a pause. The pidfd tells the end at once; without one
// (kernels before 5.3) only a child can be watched, by polling.
asio::awaitable<bool> ScriptRunner::awaitScriptEnd()
{
    if (exitWatch_) {
        const auto [error] = co_await exitWatch_->async_wait(Stream::wait_read, nothrowAwaitable);
        if (error == asio::error::operation_aborted && pausePoint_.pausing()) {
            co_return false;
        }
        closeShared(exitWatch_);
    }
    if (ownChild_ == 0) {
        co_return true;
    }
    asio::steady_timer timer(strand_);
    while (tryReap(ownChild_) == Reaped::notYet) {
        if (pausePoint_.pausing()) {
            co_return false;
        }
        timer.expires_after(exitPollInterval);
        co_await timer.async_wait(nothrowAwaitable);
    }
    ownChild_ = 0;
    co_return true;
}

}  // namespace bootgate::capture
