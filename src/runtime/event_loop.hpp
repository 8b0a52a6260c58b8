#pragma once

#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

namespace bootgate {

// Runs `io` until it runs out of work or is stopped, on the calling thread.
// An exception that escapes a completion handler would end the process; it
// is logged once and the loop goes on (run() may be called again after a
// handler threw), so one broken exchange never takes the others with it.
void runEventLoop(boost::asio::io_context& io);

// Runs `loop` with runEventLoop on a thread of its own, kept running while
// idle, until the loop is stopped. The thread is named for `ps -L` and
// profilers, and runs at the given nice value: 0 is the process's own, a
// higher one yields the CPU to every other thread (lowering a thread's
// priority needs no privilege).
std::thread runOnThread(boost::asio::io_context& loop, std::string name, int niceness = 0);

}  // namespace bootgate
