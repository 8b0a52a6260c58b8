/*
 * Takes over from a running gateway in two steps. receiveGateway asks over the control socket,
 * pairs each descriptor that comes back with its role, and loads the log and the unfinished
 * capture state from the memory file. The caller gets everything in a ReceivedGateway and, once it
 * is ready to serve, passes the channel from it to confirmStarted. Until the started line is sent,
 * closing the channel makes the running gateway resume.
 */
#include "takeover/take_over.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "takeover/carried_header.hpp"
#include "takeover/control_socket.hpp"
#include "takeover/messages.hpp"

namespace bootgate::takeover {

using Clock = std::chrono::steady_clock;

namespace {

// Copying a large log takes the running gateway a moment per hundred
// megabytes; its own bounds are longer than these.
constexpr std::chrono::seconds answerTime{30};
// Longer than the five seconds the running gateway may wait for the service manager before it
// sends the go line.
constexpr std::chrono::seconds letGoTime{10};

// The state's parts as sizes that add up to the file's size.
std::optional<std::size_t> stateBytes(const CarriedHeader& header)
{
    std::size_t total = header.logBytes;
    for (const std::size_t part : {header.pendingLineBytes, header.heldStderrBytes}) {
        // Unsigned addition wraps, so a sum smaller than before means overflow. Sizes 100, 7 and 5
        // give 112; the largest size_t plus 1 gives 0 and is rejected.
        if (total + part < total) {
            return std::nullopt;
        }
        total += part;
    }
    return total;
}

// Maps the state file and hands its parts out: the log into `log`, the rest
// into the capture's state.
std::string loadState(const capture::UniqueFd& state, const CarriedHeader& header, capture::OutputLog& log,
                      capture::CarriedCapture& capture)
{
    struct stat status {};
    const auto total = stateBytes(header);
    // This equality keeps the substr offsets below inside the mapping, and the mapping inside the
    // file.
    if (::fstat(state.get(), &status) != 0 || !total || static_cast<std::size_t>(status.st_size) != *total) {
        return "the running gateway's state does not match its header";
    }
    // mmap fails on a length of zero, yet an empty log with nothing pending is a valid state.
    if (*total == 0) {
        return {};
    }
    void* mapped = ::mmap(nullptr, *total, PROT_READ, MAP_PRIVATE, state.get(), 0);
    if (mapped == MAP_FAILED) {
        return "cannot map the running gateway's state";
    }
    const std::string_view bytes(static_cast<const char*>(mapped), *total);
    log.appendText(bytes.substr(0, header.logBytes));
    capture.pendingLine = std::string(bytes.substr(header.logBytes, header.pendingLineBytes));
    capture.heldStderr = std::string(bytes.substr(header.logBytes + header.pendingLineBytes));
    ::munmap(mapped, *total);
    return {};
}

}  // namespace

ReceivedGateway receiveGateway(const std::string& controlPath, capture::OutputLog& log)
{
    ReceivedGateway received;
    auto connected = connectForTakeOver(controlPath);
    if (!connected.socket) {
        received.failure = connected.failure;
        return received;
    }
    if (sendAll(connected.socket.get(), requestLine)) {
        received.failure = "the running gateway closed the connection";
        return received;
    }
    auto message =
        receiveWithDescriptors(connected.socket.get(), maxHeaderBytes, maxDescriptors, Clock::now() + answerTime);
    if (message.error) {
        received.failure = "no answer from the running gateway: " + message.error.message();
        return received;
    }
    if (message.bytes.starts_with("refused: ")) {
        received.failure = "the running gateway " + message.bytes.substr(0, message.bytes.find('\n'));
        return received;
    }
    const auto header = parseHeader(message.bytes);
    // Roles and descriptors are paired by index in the loop below, so their counts must be equal.
    if (!header || header->descriptors.size() != message.descriptors.size()) {
        received.failure = "the running gateway's answer is not one this build reads";
        return received;
    }
    capture::UniqueFd state;
    for (std::size_t i = 0; i < header->descriptors.size(); ++i) {
        auto& descriptor = message.descriptors[i];
        switch (header->descriptors[i]) {
        case Role::listener: received.listener = std::move(descriptor); break;
        case Role::control: received.control = std::move(descriptor); break;
        case Role::state: state = std::move(descriptor); break;
        case Role::stdoutPipe: received.capture.stdoutPipe = std::move(descriptor); break;
        case Role::stderrPipe: received.capture.stderrPipe = std::move(descriptor); break;
        case Role::scriptExit: received.capture.scriptExit = std::move(descriptor); break;
        }
    }
    // The pipes and scriptExit may be missing, since the running gateway sends them only when it
    // holds them.
    if (!received.listener || !received.control || !state) {
        received.failure = "the running gateway's answer lacks a descriptor";
        return received;
    }
    received.capture.phase = header->phase;
    received.capture.finishAfterDiscard = header->finishAfterDiscard;
    if (auto failure = loadState(state, *header, log, received.capture); !failure.empty()) {
        received.failure = std::move(failure);
        return received;
    }
    received.logBytes = header->logBytes;
    received.previousPid = header->process;
    // The service manager's address goes with the service, not with whoever
    // ran the command: a take-over run by hand still names its successor.
    if (!header->notifySocket.empty()) {
        ::setenv("NOTIFY_SOCKET", header->notifySocket.c_str(), 1);
    }
    // Moved last: an earlier return closes the connection along with connected.socket, which ends
    // the running gateway's wait for the started line and makes it resume.
    received.channel = std::move(connected.socket);
    return received;
}

std::string confirmStarted(const capture::UniqueFd& channel)
{
    // The running gateway waits 60 seconds for this line after sending its state, then resumes, so
    // loading and start-up must fit in that time.
    if (sendAll(channel.get(), startedLine)) {
        return "the running gateway closed the connection before this one started";
    }
    if (const auto error = expectBytes(channel.get(), goLine, Clock::now() + letGoTime)) {
        return "the running gateway did not let go: " + error.message();
    }
    return {};
}

}  // namespace bootgate::takeover
