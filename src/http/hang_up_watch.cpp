#include "http/hang_up_watch.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/nothrow_awaitable.hpp"

namespace bootgate {

namespace asio = boost::asio;

asio::awaitable<void> waitForPeerShutdown(asio::ip::tcp::socket& socket)
{
    const auto executor = socket.get_executor();
    const int watch = ::epoll_create1(EPOLL_CLOEXEC);
    if (watch >= 0) {
        // Error and hang-up are always reported; level-triggered, so a
        // shutdown that came before the wait began is seen at once.
        epoll_event event{};
        event.events = EPOLLRDHUP;
        if (::epoll_ctl(watch, EPOLL_CTL_ADD, socket.native_handle(), &event) == 0) {
            asio::posix::stream_descriptor descriptor(executor, watch);
            co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read, nothrowAwaitable);
            co_return;
        }
        ::close(watch);
    }
    asio::steady_timer never(executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(nothrowAwaitable);
}

}  // namespace bootgate
