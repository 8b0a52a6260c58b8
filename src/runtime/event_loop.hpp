#pragma once

#include <boost/asio/io_context.hpp>

namespace bootgate {

// Runs `io` until it runs out of work or is stopped, on the calling thread.
// An exception that escapes a completion handler would end the process; it
// is logged once and the loop goes on (run() may be called again after a
// handler threw), so one broken exchange never takes the others with it.
void runEventLoop(boost::asio::io_context& io);

}  // namespace bootgate
