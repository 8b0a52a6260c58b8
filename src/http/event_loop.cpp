/*
 * Runs the io_context until it stops or is out of work, logging whatever its handlers throw.
 */
#include "http/event_loop.hpp"

#include <exception>
#include <string>

#include "http/logger.hpp"

namespace bootgate {

void runEventLoop(boost::asio::io_context& io)
{
    for (;;) {
        try {
            // After a handler throws, run() may be entered again without restart().
            io.run();
            return;
        } catch (const std::exception& error) {
            logLine(std::string("unexpected exception in an event handler: ") + error.what());
        } catch (...) {
            logLine("unexpected exception in an event handler");
        }
    }
}

}  // namespace bootgate
