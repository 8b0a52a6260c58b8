// Stopping a listener's accepting for a while without closing its socket, so
// that another process can take the socket over: connections that arrive
// meanwhile wait in the socket's queue, and are accepted by whichever
// process accepts next.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/pause_point.hpp"

namespace bootgate::server {

// The take-over's side (pause, copyOfSocket, resumeAccepting, letGo) may be
// called from any executor, one take-over at a time; the accepting side
// (attach, detach, pausing, parkUntilDecided) is acceptConnections', on the
// listener's loop.
class AcceptGate {
public:
    explicit AcceptGate(boost::asio::io_context::executor_type listenerLoop);
    AcceptGate(const AcceptGate&) = delete;
    AcceptGate& operator=(const AcceptGate&) = delete;

    // Resumes once nothing is being accepted (at once when nothing listens).
    boost::asio::awaitable<void> pause();
    // While paused: a copy of the listening socket's descriptor (-1 if none),
    // the caller's to close.
    boost::asio::awaitable<int> copyOfSocket();
    // After a pause: accept again, or close this process's descriptor of the
    // socket for good, leaving the socket to whoever else holds one.
    void resumeAccepting();
    void letGo();

    void attach(boost::asio::ip::tcp::acceptor& acceptor);
    void detach();
    bool pausing() const { return pausePoint_.pausing(); }
    // After an accept that a pause aborted: true to accept again.
    boost::asio::awaitable<bool> parkUntilDecided();

private:
    // The public calls' work, on the listener's loop.
    boost::asio::awaitable<void> pauseHere();
    boost::asio::awaitable<int> copyHere();

    boost::asio::io_context::executor_type loop_;
    boost::asio::ip::tcp::acceptor* acceptor_ = nullptr;
    PausePoint pausePoint_;
};

}  // namespace bootgate::server
