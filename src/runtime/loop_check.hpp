// Thread confinement made visible: a socket belongs to the event loop whose
// executor it was created on, and only that loop's thread may use it.
#pragma once

#include <cstdlib>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include "runtime/logger.hpp"

namespace bootgate {

// In debug and sanitizer builds, ends the process with a log line when the
// calling thread does not run the loop of `ioObject` (a socket, a timer);
// nothing in other builds. Objects on other execution contexts than an
// io_context are not checked.
template <typename IoObject>
inline void assertOnOwnLoop([[maybe_unused]] IoObject& ioObject, [[maybe_unused]] const char* where)
{
#ifdef BOOTGATE_CHECK_LOOPS
    auto& context = boost::asio::query(ioObject.get_executor(), boost::asio::execution::context);
    if (auto* loop = dynamic_cast<boost::asio::io_context*>(&context);
        loop && !loop->get_executor().running_in_this_thread()) {
        logLine(std::string("a socket was used off its own loop in ") + where);
        std::abort();
    }
#endif
}

}  // namespace bootgate
