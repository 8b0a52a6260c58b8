// Thread confinement made visible: a socket belongs to the event loop whose
// executor it was created on, and only that loop's thread may use it.
#pragma once

#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/logger.hpp"

namespace bootgate {

// In debug and sanitizer builds, ends the process with a log line when the
// calling thread does not run the loop of `ioObject` (a socket, a timer);
// nothing in other builds. Objects on other executors than an io_context's,
// or a strand over one (which counts as its io_context), are not checked.
template <typename IoObject>
inline void assertOnOwnLoop([[maybe_unused]] IoObject& ioObject, [[maybe_unused]] const char* where)
{
#ifdef BOOTGATE_CHECK_LOOPS
    using Loop = boost::asio::io_context::executor_type;
    const auto executor = ioObject.get_executor();
    bool onLoop = true;
    if (const auto* loop = executor.template target<Loop>()) {
        onLoop = loop->running_in_this_thread();
    } else if (const auto* strand = executor.template target<boost::asio::strand<Loop>>()) {
        // A strand is not a loop: the socket belongs to the loop under it, which may run another
        // strand's coroutine when it takes the socket next (the idle pool hands sockets on by loop).
        onLoop = strand->get_inner_executor().running_in_this_thread();
    }
    if (!onLoop) {
        logLine(std::string("a socket was used off its own loop in ") + where);
        std::abort();
    }
#endif
}

}  // namespace bootgate
