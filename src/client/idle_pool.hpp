// Idle keep-alive connections, kept for reuse by host and port.
#pragma once

#include "http/deadline.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace bootgate::client {

// Whether a connection between exchanges is still fit for the next one: it has nothing to read.
// End of stream means the backend closed it, and bytes it sent unasked would be taken for the
// answer to the next request.
bool isStillIdle(boost::asio::ip::tcp::socket& socket);

// The execution context whose event loop serves `socket`'s I/O.
boost::asio::execution_context& contextOf(boost::asio::ip::tcp::socket& socket);

struct IdleLimits {
    std::size_t total;
    std::size_t perKey;
    Clock::duration timeout;
};

// Thread-safe. A timer closes connections idle for longer than the timeout even when nothing else
// happens; the timer's handler holds only a weak reference, so the pool may go at any time.
class IdlePool : public std::enable_shared_from_this<IdlePool> {
public:
    IdlePool(boost::asio::io_context& ioContext, IdleLimits limits);

    // The most recently released connection for `key` that the backend has not closed in between,
    // one of `preferred`'s own if there is one: its I/O then stays on the caller's event loop.
    std::optional<boost::asio::ip::tcp::socket> take(const std::string& key,
                                                     const boost::asio::execution_context& preferred);

    // Keeps `socket` for reuse; closes it instead when `key` already has its share. Over the total
    // limit, the connection idle the longest is closed.
    void put(const std::string& key, boost::asio::ip::tcp::socket socket);

    void closeAll();

private:
    struct Idle {
        boost::asio::ip::tcp::socket socket;
        Clock::time_point since;
    };

    // The members below take the lock.
    void closeOldest();
    void scheduleSweep();
    void sweep();

    const IdleLimits limits_;
    std::mutex mutex_;
    std::map<std::string, std::deque<Idle>, std::less<>> idle_;
    std::size_t count_ = 0;
    boost::asio::steady_timer sweepTimer_;
    bool sweepScheduled_ = false;
};

}  // namespace bootgate::client
