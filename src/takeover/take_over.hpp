// The new gateway's side of a take-over (see hand_over.hpp for the other).
#pragma once

#include <sys/types.h>

#include <string>

#include "capture/carried_capture.hpp"
#include "capture/output_log.hpp"
#include "capture/unique_fd.hpp"

namespace bootgate::takeover {

struct ReceivedGateway {
    capture::UniqueFd listener;
    capture::UniqueFd control;
    capture::CarriedCapture capture;
    std::size_t logBytes = 0;
    // The channel to the running gateway, until it has let go, and its process.
    capture::UniqueFd channel;
    pid_t previousPid = 0;
    // Why the take-over cannot go on; empty when it can.
    std::string failure;
};

// Asks the gateway that listens at `controlPath` to hand over, and appends
// the log it carries to `log`, which must be empty. Takes the running
// gateway's NOTIFY_SOCKET into this process's environment: call it before
// any other thread runs. Nothing is read from the
// pipes and nothing accepted yet: the running gateway goes on as before if
// this process ends now.
ReceivedGateway receiveGateway(const std::string& controlPath, capture::OutputLog& log);

// Tells the running gateway that this one has everything it needs, and waits
// for it to let go. Empty when it did; else why not, and the running gateway
// goes on (or has gone on) as before.
std::string confirmStarted(const capture::UniqueFd& channel);

}  // namespace bootgate::takeover
