#include "takeover/hand_over.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <systemd/sd-daemon.h>

#include "runtime/deadline.hpp"
#include "runtime/logger.hpp"
#include "runtime/nothrow_awaitable.hpp"
#include "runtime/write_all.hpp"
#include "takeover/carried_header.hpp"
#include "takeover/control_socket.hpp"
#include "takeover/messages.hpp"

namespace bootgate::takeover {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using boost::system::error_code;

namespace {

// The new gateway asks at once; it may take a while to load a large log
// before it says it has started.
constexpr std::chrono::seconds requestTime{5};
constexpr std::chrono::seconds startTime{60};

enum class Outcome { handedOver, refused, failed };

// One line of at most `maxBytes`, newline included; empty when none came in time.
asio::awaitable<std::string> readLine(stream_protocol::socket& peer, Clock::duration within)
{
    std::string line;
    const SocketDeadline<stream_protocol::socket> deadline(peer, Clock::now() + within);
    const auto [error, length] =
        co_await asio::async_read_until(peer, asio::dynamic_buffer(line, maxMessageLineBytes), '\n', nothrowAwaitable);
    if (error || deadline.passed()) {
        co_return std::string();
    }
    line.resize(length);
    co_return line;
}

asio::awaitable<void> say(stream_protocol::socket& peer, std::string_view text)
{
    co_await asio::async_write(peer, asio::buffer(text), nothrowAwaitable);
}

// The log, the line in progress and the held standard error, back to back,
// in a file of memory that the new gateway maps.
capture::UniqueFd writeState(const capture::OutputSnapshot& log, const capture::CarriedCapture& carried)
{
    capture::UniqueFd state(::memfd_create("bootgate-take-over", MFD_CLOEXEC));
    if (!state) {
        return state;
    }
    for (const auto& block : log.buffers()) {
        writeAll(state.get(), {static_cast<const char*>(block.data()), block.size()});
    }
    writeAll(state.get(), carried.pendingLine);
    writeAll(state.get(), carried.heldStderr);
    const auto expected = static_cast<off_t>(log.size() + carried.pendingLine.size() + carried.heldStderr.size());
    if (::lseek(state.get(), 0, SEEK_END) != expected) {
        return capture::UniqueFd();
    }
    return state;
}

// Waits until the log holds every line the runner pushed before it paused.
asio::awaitable<void> waitUntilLogged(const HandOverParts& parts)
{
    const std::size_t target = parts.logBytesBefore + parts.runner.pushedBytes();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (parts.log.snapshot().size() < target) {
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(nothrowAwaitable);
    }
}

void resume(HandOverParts& parts)
{
    parts.runner.resumeReading();
    parts.listener.resumeAccepting();
}

// The service manager follows the new gateway as the service's main process,
// and has taken note before this process may end.
void tellServiceManager(pid_t newGateway)
{
    if (::sd_notifyf(0, "MAINPID=%d", static_cast<int>(newGateway)) > 0) {
        ::sd_notify_barrier(0, 5'000'000);
    }
}

asio::awaitable<Outcome> handOverTo(stream_protocol::socket& peer, HandOverParts& parts,
                                    stream_protocol::acceptor& control)
{
    const auto who = peerOf(peer.native_handle());
    if (!who || who->uid != ::geteuid()) {
        co_return Outcome::refused;
    }
    // Each awaited value is named before it is compared: g++ 12 has resumed a
    // finished frame when a co_await sat inside an if's condition.
    const std::string request = co_await readLine(peer, requestTime);
    if (request != requestLine) {
        co_await say(peer, refusedVersion);
        co_return Outcome::refused;
    }
    co_await parts.listener.pause();
    co_await parts.runner.pause();
    co_await waitUntilLogged(parts);
    const auto carried = co_await parts.runner.carry();
    const auto log = parts.log.snapshot();
    if (carried.phase != capture::CapturePhase::ended && !carried.scriptExit) {
        resume(parts);
        co_await say(peer, refusedNoPidFd);
        co_return Outcome::refused;
    }
    const capture::UniqueFd listener((co_await parts.listener.copyOfSocket()));
    const capture::UniqueFd controlCopy(::fcntl(control.native_handle(), F_DUPFD_CLOEXEC, 0));
    const capture::UniqueFd state = writeState(log, carried);
    if (!listener || !controlCopy || !state) {
        resume(parts);
        co_await say(peer, refusedBusy);
        co_return Outcome::failed;
    }
    const char* notifySocket = std::getenv("NOTIFY_SOCKET");
    CarriedHeader header{::getpid(),
                         notifySocket && !std::strchr(notifySocket, '\n') ? notifySocket : "",
                         carried.phase,
                         carried.finishAfterDiscard,
                         log.size(),
                         carried.pendingLine.size(),
                         carried.heldStderr.size(),
                         {Role::listener, Role::control, Role::state}};
    std::vector<int> descriptors{listener.get(), controlCopy.get(), state.get()};
    for (const auto& [role, descriptor] :
         {std::pair{Role::stdoutPipe, &carried.stdoutPipe}, std::pair{Role::stderrPipe, &carried.stderrPipe},
          std::pair{Role::scriptExit, &carried.scriptExit}}) {
        if (*descriptor) {
            header.descriptors.push_back(role);
            descriptors.push_back(descriptor->get());
        }
    }
    if (sendWithDescriptors(peer.native_handle(), writeHeader(header), descriptors)) {
        resume(parts);
        co_return Outcome::failed;
    }
    const std::string started = co_await readLine(peer, startTime);
    if (started != startedLine) {
        resume(parts);
        logLine("take-over: the new gateway ended or failed before it started; this one goes on");
        co_return Outcome::failed;
    }
    tellServiceManager(who->pid);
    co_await say(peer, goLine);
    parts.listener.letGo();
    parts.runner.letGo();
    co_return Outcome::handedOver;
}

}  // namespace

asio::awaitable<void> serveTakeOvers(capture::UniqueFd control, HandOverParts parts)
{
    auto executor = co_await asio::this_coro::executor;
    stream_protocol::acceptor acceptor(executor);
    error_code ec;
    acceptor.assign(stream_protocol(), control.release(), ec);
    if (ec) {
        co_return;
    }
    asio::steady_timer backoff(executor);
    for (;;) {
        stream_protocol::socket peer(executor);
        const auto [acceptError] = co_await acceptor.async_accept(peer, nothrowAwaitable);
        if (acceptError == asio::error::operation_aborted) {
            co_return;
        }
        if (acceptError) {
            // Out of descriptors: the next request waits a little.
            backoff.expires_after(std::chrono::milliseconds(100));
            co_await backoff.async_wait(nothrowAwaitable);
            continue;
        }
        const Outcome outcome = co_await handOverTo(peer, parts, acceptor);
        if (outcome == Outcome::handedOver) {
            break;
        }
    }
    // The control socket is the new gateway's now (see AcceptGate::letGo for
    // why it is released before it is closed).
    ::close(acceptor.release());
    parts.drain.drain([] { ::_exit(0); });
}

}  // namespace bootgate::takeover
