// The first message of a take-over, from the running gateway to the new one:
// what the descriptors passed with it are, and how the state they carry is
// laid out. Text, one field a line, so that two builds of different ages
// read it the same way, and a version that either side can refuse.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/carried_capture.hpp"

namespace bootgate::takeover {

inline constexpr std::string_view protocolVersion = "1";
// Bounds of what the new gateway accepts in the first message.
inline constexpr std::size_t maxHeaderBytes = 4096;
inline constexpr std::size_t maxDescriptors = 8;

// What each descriptor passed with the header is, in their order.
enum class Role { listener, control, state, stdoutPipe, stderrPipe, scriptExit };

struct CarriedHeader {
    // The running gateway's process: the peer's credentials name whoever
    // first listened on the control socket, which is the first gateway.
    pid_t process = 0;
    // Where the service manager takes notifications (NOTIFY_SOCKET), empty
    // when there is none: the new gateway tells it of its own successor.
    std::string notifySocket;
    capture::CapturePhase phase = capture::CapturePhase::ended;
    bool finishAfterDiscard = false;
    // The state descriptor holds the log, then the line in progress, then
    // what standard error held, back to back.
    std::size_t logBytes = 0;
    std::size_t pendingLineBytes = 0;
    std::size_t heldStderrBytes = 0;
    std::vector<Role> descriptors;
};

std::string writeHeader(const CarriedHeader& header);

// nullopt for anything but a header writeHeader could have written, within
// the bounds above.
std::optional<CarriedHeader> parseHeader(std::string_view text);

}  // namespace bootgate::takeover
