// The script runner's side of a take-over: stopping between two reads,
// telling where it stands, and going on from where another runner stood.
#include <fcntl.h>

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "capture/script_runner.hpp"
#include "runtime/nothrow_awaitable.hpp"

namespace bootgate::capture {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The duplicate refers to the same open pipe or pidfd, so this runner can close its own
// descriptor, or go on reading it, without ending the copy. Close-on-exec keeps the copy out of
// programs started later.
UniqueFd copyOf(std::optional<asio::posix::stream_descriptor>& stream)
{
    if (!stream || !stream->is_open()) {
        return UniqueFd();
    }
    return UniqueFd(::fcntl(stream->native_handle(), F_DUPFD_CLOEXEC, 0));
}

}  // namespace

asio::awaitable<void> ScriptRunner::run(CarriedCapture carried)
{
    co_await asio::co_spawn(strand_, resumeThenDrive(std::move(carried)), asio::use_awaitable);
}

asio::awaitable<void> ScriptRunner::resumeThenDrive(CarriedCapture carried)
{
    phase_ = carried.phase;
    if (carried.stdoutPipe) {
        stdout_.emplace(strand_, carried.stdoutPipe.release());
    }
    if (carried.stderrPipe) {
        stderr_.emplace(strand_, carried.stderrPipe.release());
    }
    if (carried.scriptExit) {
        // ownChild_ stays 0 here, since this process did not start the script: awaitScriptEnd then
        // goes by the pidfd alone and reaps nothing.
        exitWatch_.emplace(strand_, carried.scriptExit.release());
    }
    // Must come before the first read, so that new bytes continue the unfinished line: "ab"
    // carried over and "c\n" read next give the one line "abc".
    splitter_.feed(carried.pendingLine);
    hold(carried.heldStderr);
    finishAfterDiscard_ = carried.finishAfterDiscard;
    if (phase_ == CapturePhase::ended) {
        // The queue of the gateway before was closed; this one's stays open,
        // and empty.
        ended_ = true;
        // With ended_ set and no drive() running, a later pause() returns at once instead of
        // waiting for a loop that would never park.
        co_return;
    }
    co_await drive();
}

asio::awaitable<void> ScriptRunner::pause()
{
    co_await asio::co_spawn(strand_, pauseHere(), asio::use_awaitable);
}

asio::awaitable<void> ScriptRunner::pauseHere()
{
    if (ended_) {
        co_return;
    }
    // Asked before the cancels below: the read loops take operation_aborted for a pause only while
    // pausing() is true, and relayStream would otherwise report a read error.
    pausePoint_.ask();
    error_code ignored;
    // Wakes reads that a silent script could leave pending for good. The exit poll's timer is not
    // cancelled; that loop sees the pause at its next turn, at most about 50 ms later.
    for (auto* stream : {&stdout_, &stderr_, &exitWatch_}) {
        if (*stream) {
            (*stream)->cancel(ignored);
        }
    }
    co_await pausePoint_.untilParked();
}

asio::awaitable<CarriedCapture> ScriptRunner::carry()
{
    co_return co_await asio::co_spawn(strand_, carryHere(), asio::use_awaitable);
}

asio::awaitable<CarriedCapture> ScriptRunner::carryHere()
{
    CarriedCapture carried;
    carried.phase = phase_;
    carried.stdoutPipe = copyOf(stdout_);
    carried.stderrPipe = copyOf(stderr_);
    carried.scriptExit = copyOf(exitWatch_);
    if (!splitter_.tooLong()) {
        carried.pendingLine = std::string(splitter_.pending());  // a line found too long is dropped
    }
    // Copied, not moved out: after resumeReading this runner still has to relay the same held
    // bytes itself.
    for (const auto& chunk : held_) {
        carried.heldStderr.append(chunk.bytes.get(), chunk.size);
    }
    carried.finishAfterDiscard = finishAfterDiscard_;
    co_return carried;
}

void ScriptRunner::resumeReading()
{
    // Posted because the caller may be on any executor, while the pause point is used on the
    // strand. The call returns before the decision takes effect, and the runner must still exist
    // when the handler runs.
    asio::post(strand_, [this] { pausePoint_.decide(true); });
}

void ScriptRunner::letGo()
{
    asio::post(strand_, [this] { pausePoint_.decide(false); });
}

}  // namespace bootgate::capture
