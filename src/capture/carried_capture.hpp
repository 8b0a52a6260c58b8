// Where the capture of the script's output stands between two reads: all a
// gateway taking over from another needs to go on exactly where it stopped.
#pragma once

#include <cstdint>
#include <string>

#include "capture/unique_fd.hpp"

namespace bootgate::capture {

enum class CapturePhase : std::uint8_t {
    bothStreams,  // standard output relayed line by line, standard error held
    stderrOnly,   // standard output ended: what standard error held, then the rest of it
    discarding,   // a line was too long (or a read failed): the open pipes are read and dropped
    scriptExit,   // the pipes ended: waiting for the script to end
    ended,        // the script ended, or never started: the queue is closed
};

struct CarriedCapture {
    CapturePhase phase = CapturePhase::ended;
    UniqueFd stdoutPipe;  // read ends still being read, if any
    UniqueFd stderrPipe;
    UniqueFd scriptExit;      // a pidfd of the script, until it has ended
    std::string pendingLine;  // bytes of the line in progress (no line end yet)
    std::string heldStderr;   // what standard error said while standard output was open
    // After discarding, the line in progress still goes out (a read of
    // standard output failed, which shows standard error no more).
    bool finishAfterDiscard = false;
};

}  // namespace bootgate::capture
