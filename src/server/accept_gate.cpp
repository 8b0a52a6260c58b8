/*
 * Lets a take-over stop a listener's accept loop, copy its descriptor, and then resume or close
 * it. The take-over's calls reach the acceptor pointer and the pause point only through co_spawn
 * or post onto the listener's loop, so neither needs a lock. The order is pause, copyOfSocket,
 * then one of resumeAccepting or letGo.
 */
#include "server/accept_gate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/nothrow_awaitable.hpp"

namespace bootgate::server {

namespace asio = boost::asio;

AcceptGate::AcceptGate(asio::io_context::executor_type listenerLoop) : loop_(listenerLoop), pausePoint_(listenerLoop)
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
    // The flag goes up before the cancel, so that the aborted accept finds pausing() true when it
    // resumes.
    pausePoint_.ask();
    boost::system::error_code ignored;
    acceptor_->cancel(ignored);
    co_await pausePoint_.untilParked();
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
    // fcntl gives -1 on failure too, so -1 does not always mean that nothing listens.
    co_return ::fcntl(acceptor_->native_handle(), F_DUPFD_CLOEXEC, 0);
}

void AcceptGate::resumeAccepting()
{
    asio::post(loop_, [this] { pausePoint_.decide(true); });
}

void AcceptGate::letGo()
{
    asio::post(loop_, [this] { pausePoint_.decide(false); });
}

void AcceptGate::attach(asio::ip::tcp::acceptor& acceptor)
{
    acceptor_ = &acceptor;
}

void AcceptGate::detach()
{
    acceptor_ = nullptr;
    // Wakes a pause that still waits for the accepting side to park, which it no longer will.
    pausePoint_.ended();
}

asio::awaitable<bool> AcceptGate::parkUntilDecided()
{
    const bool goOn = co_await pausePoint_.park();
    if (!goOn && acceptor_ && acceptor_->is_open()) {
        // Released from the loop first: the kernel keeps an event
        // registration for as long as any copy of the descriptor is open,
        // and the other process holds one.
        ::close(acceptor_->release());
    }
    co_return goOn;
}

}  // namespace bootgate::server
