#include "runtime/event_loop.hpp"

#include <exception>

#include "runtime/unexpected_failure.hpp"

namespace bootgate {

void runEventLoop(boost::asio::io_context& io)
{
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
            reportUnexpectedFailure("an event handler", std::current_exception());
        }
    }
}

}  // namespace bootgate
