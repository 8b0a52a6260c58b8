#include "capture/child_exit.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "capture/unique_fd.hpp"
#include "runtime/nothrow_awaitable.hpp"

namespace bootgate::capture {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds pollInterval{50};

// Through syscall(), so that a C library without the wrapper still builds.
UniqueFd openPidFd(pid_t pid)
{
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

enum class Reaped { yes, notYet };

Reaped tryReap(pid_t pid)
{
    int status = 0;
    pid_t result = 0;
    do {
        result = ::waitpid(pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    // An error (the child is gone already) ends the wait as well.
    return result == 0 ? Reaped::notYet : Reaped::yes;
}

}  // namespace

asio::awaitable<void> waitForExit(pid_t pid)
{
    auto executor = co_await asio::this_coro::executor;
    if (UniqueFd pidFd = openPidFd(pid)) {
        asio::posix::stream_descriptor exitWatch(executor, pidFd.release());
        // Whatever ends the wait, the child is reaped below.
        co_await exitWatch.async_wait(asio::posix::stream_descriptor::wait_read, nothrowAwaitable);
    }
    // After the pidfd has fired this reaps at once; without one (older
    // kernels) it polls until the child has ended.
    asio::steady_timer timer(executor);
    while (tryReap(pid) == Reaped::notYet) {
        timer.expires_after(pollInterval);
        co_await timer.async_wait(nothrowAwaitable);
    }
}

}  // namespace bootgate::capture
