/*
 * Runs an io_context on a named thread of its own: runOnThread prepares the thread and holds the
 * loop open, and runEventLoop enters it again after an exception.
 */
#include "runtime/event_loop.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <exception>

#include <boost/asio/executor_work_guard.hpp>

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

std::thread runOnThread(boost::asio::io_context& loop, std::string name, int niceness)
{
    return std::thread([&loop, name = std::move(name), niceness] {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        if (niceness != 0) {
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness);
        }
        // Without the guard, run() would return as soon as the loop had nothing to do, and the
        // thread would end.
        auto work = boost::asio::make_work_guard(loop);
        runEventLoop(loop);
    });
}

}  // namespace bootgate
