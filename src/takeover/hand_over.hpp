// The running gateway's side of a take-over: on request, it stops between two
// reads, hands its listening socket, the script's pipes and its whole output
// log to the new gateway, and either lets go for good once the new one says
// it has started, or goes on as if nothing happened.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "capture/output_log.hpp"
#include "capture/script_runner.hpp"
#include "capture/unique_fd.hpp"
#include "server/accept_gate.hpp"
#include "server/connection_drain.hpp"

namespace bootgate::takeover {

struct HandOverParts {
    server::AcceptGate& listener;
    capture::ScriptRunner& runner;
    const capture::OutputLog& log;
    // Log bytes that were there before the runner began (a gateway that took
    // over starts with the log it was given).
    std::size_t logBytesBefore;
    server::ConnectionDrain& drain;
};

// Serves take-over requests on `control` (a listening Unix socket), one at a
// time, until one succeeds. Then the listener, the pipes and `control` are
// the new gateway's; this one serves what it has begun, closes its
// connections between requests, and ends the process once none is left.
// Runs on the listener's loop.
boost::asio::awaitable<void> serveTakeOvers(capture::UniqueFd control, HandOverParts parts);

}  // namespace bootgate::takeover
