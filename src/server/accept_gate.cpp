#include "server/accept_gate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/nothrow_awaitable.hpp"

namespace bootgate::server {

namespace asio = boost::asio;

AcceptGate::AcceptGate(asio::io_context::executor_type listenerLoop)
    : loop_(listenerLoop),
      parkedSignal_(listenerLoop, asio::steady_timer::time_point::max()),
      decisionSignal_(listenerLoop, asio::steady_timer::time_point::max())
{
}

asio::awaitable<void> AcceptGate::pause()
{
    co_await asio::co_spawn(loop_, pauseHere(), asio::use_awaitable);
}

asio::awaitable<void> AcceptGate::pauseHere()
{
    if (!acceptor_) {
        co_return;
    }
    pausing_ = true;
    boost::system::error_code ignored;
    acceptor_->cancel(ignored);
    while (!parked_ && acceptor_) {
        co_await parkedSignal_.async_wait(nothrowAwaitable);
    }
}

asio::awaitable<int> AcceptGate::copyOfSocket()
{
    co_return co_await asio::co_spawn(loop_, copyHere(), asio::use_awaitable);
}

asio::awaitable<int> AcceptGate::copyHere()
{
    if (!acceptor_ || !acceptor_->is_open()) {
        co_return -1;
    }
    co_return ::fcntl(acceptor_->native_handle(), F_DUPFD_CLOEXEC, 0);
}

void AcceptGate::resumeAccepting()
{
    asio::post(loop_, [this] {
        decision_ = Decision::resume;
        decisionSignal_.cancel();
    });
}

void AcceptGate::letGo()
{
    asio::post(loop_, [this] {
        decision_ = Decision::letGo;
        decisionSignal_.cancel();
    });
}

void AcceptGate::attach(asio::ip::tcp::acceptor& acceptor)
{
    acceptor_ = &acceptor;
}

void AcceptGate::detach()
{
    acceptor_ = nullptr;
    parkedSignal_.cancel();
}

asio::awaitable<bool> AcceptGate::parkUntilDecided()
{
    parked_ = true;
    parkedSignal_.cancel();
    while (decision_ == Decision::none) {
        co_await decisionSignal_.async_wait(nothrowAwaitable);
    }
    const bool goOn = decision_ == Decision::resume;
    decision_ = Decision::none;
    pausing_ = false;
    parked_ = false;
    if (!goOn && acceptor_ && acceptor_->is_open()) {
        // Released from the loop first: the kernel keeps an event
        // registration for as long as any copy of the descriptor is open,
        // and the other process holds one.
        ::close(acceptor_->release());
    }
    co_return goOn;
}

}  // namespace bootgate::server
