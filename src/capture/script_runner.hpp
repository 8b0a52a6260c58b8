// The script runner: runs the launch script and turns its output into lines.
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "capture/output_channel.hpp"

namespace bootgate::capture {

// Runs "bash scriptPath" and pushes each line of its output, followed by "\n",
// into outputChan: all of standard output first, then all of standard error,
// split as one byte stream (see LineSplitter for the line rules). Standard
// error is read all along but held until standard output ends; from then on
// its lines go out as they come, even while some process that inherited it
// keeps it open. The first line that does not fit in maxLineBytes ends the
// output. Then waits for the script to end and closes outputChan. A script
// that cannot be started yields no line. Reads the pipes on a strand of the
// caller's executor.
boost::asio::awaitable<void> runScript(std::string scriptPath, OutputChannel& outputChan, std::size_t maxLineBytes);

}  // namespace bootgate::capture
