// Telling that a client has gone, while its answer is on the way.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace bootgate {

// Completes once the client on `socket` hangs up (closes or resets its
// connection), or the wait is cancelled. Never reads. While nothing is
// pending, one wait for readiness tells; once bytes of a next request are
// (`bytesPending`), or when they arrive, the socket stays readable, and
// epoll's peer-shutdown event on an epoll instance of its own tells instead,
// at the cost of a descriptor while it waits. Where none can be had it waits
// until cancelled.
boost::asio::awaitable<void> waitForHangUp(boost::asio::ip::tcp::socket& socket, bool bytesPending);

// The same watch without a coroutine: pending waits whose handlers call
// `onHangUp`, on the socket's executor, once the client hangs up, unless the
// watch has ended first. For an exchange whose client side has nothing else to
// do, so that it needs no second coroutine.
class HangUpWatch {
public:
    // `bytesPending`: bytes of the client's next request are already read.
    HangUpWatch(boost::asio::ip::tcp::socket& socket, bool bytesPending, std::function<void()> onHangUp);
    // Stops watching; the socket is left as it is for its next operation.
    ~HangUpWatch();
    HangUpWatch(const HangUpWatch&) = delete;
    HangUpWatch& operator=(const HangUpWatch&) = delete;

    bool hungUp() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace bootgate
