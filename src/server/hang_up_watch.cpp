#include "server/hang_up_watch.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/nothrow_awaitable.hpp"
#include "runtime/socket_peek.hpp"

namespace bootgate {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// An epoll instance that reports when the peer of `socket` shuts its
// sending side down (error and hang-up are always reported); level-triggered,
// so a shutdown that came before the wait began is seen at once. None when
// the system has no descriptor to spare.
std::optional<asio::posix::stream_descriptor> peerShutdownWatch(tcp::socket& socket)
{
    const int watch = ::epoll_create1(EPOLL_CLOEXEC);
    if (watch < 0) {
        return std::nullopt;
    }
    epoll_event event{};
    event.events = EPOLLRDHUP;
    if (::epoll_ctl(watch, EPOLL_CTL_ADD, socket.native_handle(), &event) != 0) {
        ::close(watch);
        return std::nullopt;
    }
    return asio::posix::stream_descriptor(socket.get_executor(), watch);
}

// Whether a readable socket with nothing buffered has ended rather than received bytes.
bool endedWhenReadable(tcp::socket& socket)
{
    return peekSocket(socket) == Peeked::ended;
}

}  // namespace

asio::awaitable<void> waitForHangUp(tcp::socket& socket, bool bytesPending)
{
    if (!bytesPending) {
        const auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, nothrowAwaitable);
        if (ec || endedWhenReadable(socket)) {
            co_return;
        }
    }
    if (auto watch = peerShutdownWatch(socket)) {
        co_await watch->async_wait(asio::posix::stream_descriptor::wait_read, nothrowAwaitable);
        co_return;
    }
    asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await never.async_wait(nothrowAwaitable);
}

// Shared with the pending handlers, which may run after the watch has ended.
struct HangUpWatch::State {
    tcp::socket& socket;
    std::function<void()> onHangUp;
    std::optional<asio::posix::stream_descriptor> peerShutdown;
    bool ended = false;
    bool hungUp = false;

    void fire()
    {
        hungUp = true;
        onHangUp();
    }

    static void watchForShutdown(const std::shared_ptr<State>& state)
    {
        state->peerShutdown = peerShutdownWatch(state->socket);
        if (!state->peerShutdown) {
            return;
        }
        state->peerShutdown->async_wait(asio::posix::stream_descriptor::wait_read, [state](error_code ec) {
            if (!ec && !state->ended) {
                state->fire();
            }
        });
    }
};

HangUpWatch::HangUpWatch(tcp::socket& socket, bool bytesPending, std::function<void()> onHangUp)
    : state_(std::make_shared<State>(State{socket, std::move(onHangUp), std::nullopt}))
{
    if (bytesPending) {
        State::watchForShutdown(state_);
        return;
    }
    socket.async_wait(tcp::socket::wait_read, [state = state_](error_code ec) {
        if (ec || state->ended) {
            return;
        }
        if (endedWhenReadable(state->socket)) {
            state->fire();
        } else {
            State::watchForShutdown(state);  // bytes of a next request came
        }
    });
}

HangUpWatch::~HangUpWatch()
{
    state_->ended = true;
    error_code ignored;
    if (state_->peerShutdown) {
        state_->peerShutdown->cancel(ignored);
    } else {
        state_->socket.cancel(ignored);
    }
}

bool HangUpWatch::hungUp() const
{
    return state_->hungUp;
}

}  // namespace bootgate
