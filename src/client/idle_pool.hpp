// Idle keep-alive connections, kept for reuse by host and port.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/clean_connection.hpp"
#include "runtime/deadline.hpp"

namespace bootgate::client {

struct IdleLimits {
    std::size_t total;
    std::size_t perKey;
    Clock::duration timeout;
};

// Each connection waits on the event loop whose reactor its socket is registered with, on a shelf
// of that loop's own, and is only ever taken by a request on the same loop: its I/O then never
// crosses threads, and nothing of one loop is touched from another (but by closeAll, when the
// transport ends and no loop runs any more). The limits count the connections of every loop
// together. Each shelf's timer closes its connections once idle for longer than the timeout, even
// when nothing else happens; it holds only a weak reference to the pool, which may go at any time.
// Thread-safe. The lock covers the bookkeeping alone: the table of shelves, their lists of
// connections, the counts and whether a sweep is pending. No system call is made under it: a
// connection is taken off its list under the lock and peeked at or closed once it is released, and
// a shelf's timer is set once it is released by the call that found a sweep due.
class IdlePool : public std::enable_shared_from_this<IdlePool> {
public:
    explicit IdlePool(IdleLimits limits);
    ~IdlePool();

    // The most recently released connection for `key` on `loop` that is still clean
    // (CleanConnection::reuse); the others looked at on the way are closed.
    std::optional<OutboundConnection> take(const std::string& key, const boost::asio::execution_context& loop);

    // A request of one loop waiting for a connection to `key` while enlisted (enlist, then
    // withdraw, both on that loop): a connection put back on the loop meanwhile is handed to the
    // waiter that came first instead of being shelved, or closed as one too many. Handed from one
    // request to the next it is never idle, so it counts against no limit.
    struct Waiter {
        std::string key;
        std::optional<CleanConnection> handed;  // to be reused by the waiter, which checks it again
    };
    // Enlists `waiter` and returns true when a connection to its key was put back on this loop
    // lately (within `recently`), so that another may come; enlists nothing otherwise. Does not
    // wait: the caller gives the loop a turn, then withdraws.
    bool enlist(Waiter& waiter, const boost::asio::any_io_executor& loop, Clock::duration recently);
    void withdraw(Waiter& waiter, const boost::asio::execution_context& loop);

    // Keeps `connection` for reuse on its own loop; closes it instead when its key already has its
    // share. At the total limit, the connection of this loop idle the longest makes room, or, when
    // this loop has none, `connection` is closed.
    void put(CleanConnection connection);

    // Closes every connection, and stops the timers.
    void closeAll();

private:
    struct Idle {
        CleanConnection connection;
        Clock::time_point since;
    };
    struct Shelf;

    // Run with the lock held (`...Locked`).
    void forgetOneLocked(std::string_view key);
    Idle takeOldestLocked(Shelf& shelf);
    // When the shelf has connections and no sweep pending, marks one pending and returns when it
    // is due. The caller then owns the shelf's timer, and sets it once the lock is released.
    std::optional<Clock::time_point> claimSweepLocked(Shelf& shelf);
    // The shelf of `loop`, with `lock` held. A loop's first shelf (its timer included) is built
    // with the lock released for it, and taken again.
    const std::shared_ptr<Shelf>& shelfOfLocked(std::unique_lock<std::mutex>& lock,
                                                const boost::asio::any_io_executor& loop);

    // Run without the lock.
    void setSweepTimer(Shelf& shelf, Clock::time_point due);
    void sweep(const boost::asio::execution_context& loop);

    const IdleLimits limits_;
    std::mutex mutex_;

    // Shared with a call that sets a shelf's timer, which closeAll may meet.
    std::map<const boost::asio::execution_context*, std::shared_ptr<Shelf>> shelves_;
    std::map<std::string, std::size_t, std::less<>> perKey_;
    std::size_t count_ = 0;
};

}  // namespace bootgate::client
