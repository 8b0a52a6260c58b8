/*
 * Keeps released connections per event loop and gives them out again. A connection coming in
 * through put goes to a waiting request if there is one, else onto its loop's shelf within the
 * limits; it leaves through take, by making room for another, or by the timed sweep. Every deque
 * runs from oldest to newest, so take works at the back while eviction and sweep work at the
 * front. The counts must change under the same lock as the lists they describe.
 */
#include "client/idle_pool.hpp"

#include "runtime/loop_check.hpp"

namespace bootgate::client {

namespace asio = boost::asio;
using asio::ip::tcp;

struct IdlePool::Shelf {
    explicit Shelf(const asio::any_io_executor& executor) : sweepTimer(executor) {}

    // An entry whose deque runs empty is erased at once, so front() and back() are valid on every
    // deque found here outside the lock's critical sections.
    std::map<std::string, std::deque<Idle>, std::less<>> idle;
    std::deque<Waiter*> waiters;  // in the order they came
    // When a connection for the key last came back, whether or not it was kept; enlist judges by
    // it.
    std::map<std::string, Clock::time_point, std::less<>> lastPut;
    asio::steady_timer sweepTimer;
    // Set by claimSweepLocked and cleared by sweep, so a shelf has at most one sweep pending.
    bool sweepScheduled = false;
};

IdlePool::IdlePool(IdleLimits limits) : limits_(limits)
{
}

IdlePool::~IdlePool() = default;

std::optional<OutboundConnection> IdlePool::take(const std::string& key, const asio::execution_context& loop)
{
    const auto now = Clock::now();
    // Each turn removes one connection under the lock and checks it without, so the loop ends at a
    // usable one or when the key has none left.
    for (;;) {
        std::optional<Idle> newest;
        {
            std::lock_guard lock(mutex_);
            const auto shelf = shelves_.find(&loop);
            if (shelf == shelves_.end()) {
                return std::nullopt;
            }
            const auto found = shelf->second->idle.find(key);
            if (found == shelf->second->idle.end()) {
                return std::nullopt;
            }
            auto& connections = found->second;
            newest.emplace(std::move(connections.back()));
            connections.pop_back();
            // Uncounted before it is checked: it has left the shelf whatever the check says.
            forgetOneLocked(key);
            if (connections.empty()) {
                shelf->second->idle.erase(found);
            }
        }
        // An age equal to the timeout is already too old, the same bound as in sweep.
        if (now - newest->since < limits_.timeout) {
            if (auto connection = std::move(newest->connection).reuse()) {
                return connection;
            }
        }
        // Closed here, and the next one tried.
    }
}

const std::shared_ptr<IdlePool::Shelf>& IdlePool::shelfOfLocked(std::unique_lock<std::mutex>& lock,
                                                                const asio::any_io_executor& loop)
{
    const auto* context = &asio::query(loop, asio::execution::context);
    if (const auto found = shelves_.find(context); found != shelves_.end()) {
        return found->second;
    }
    // Other threads may change the pool from here to the relock, so callers ask for the shelf
    // before they read anything else. The returned reference points into the table and needs the
    // lock.
    lock.unlock();
    auto made = std::make_shared<Shelf>(loop);
    lock.lock();
    // A loop run by several threads (tests do that) may have made one meanwhile: then `made` goes
    // unused (try_emplace leaves it as it is), its timer never set.
    return shelves_.try_emplace(context, std::move(made)).first->second;
}

bool IdlePool::enlist(Waiter& waiter, const asio::any_io_executor& loop, Clock::duration recently)
{
    std::unique_lock lock(mutex_);
    Shelf& shelf = *shelfOfLocked(lock, loop);
    const auto put = shelf.lastPut.find(waiter.key);
    if (put == shelf.lastPut.end() || Clock::now() - put->second > recently) {
        return false;
    }
    // Only the address is kept, so the waiter must stay where it is until put or withdraw takes it
    // off the list.
    shelf.waiters.push_back(&waiter);
    return true;
}

void IdlePool::withdraw(Waiter& waiter, const asio::execution_context& loop)
{
    std::lock_guard lock(mutex_);
    if (const auto shelf = shelves_.find(&loop); shelf != shelves_.end()) {
        // Finds nothing when put has already handed this waiter a connection, as put removes it
        // from the list.
        std::erase(shelf->second->waiters, &waiter);
    }
}

void IdlePool::put(CleanConnection connection)
{
    const std::string key = connection.key();  // the connection moves on below
    // Closed once the lock is released, as is `connection` when it is turned away.
    std::optional<Idle> displaced;
    // A copy of the owner keeps the shelf alive if closeAll empties the table between the unlock
    // and the setting of the timer.
    std::shared_ptr<Shelf> sweepShelf;
    std::optional<Clock::time_point> sweepDue;
    {
        std::unique_lock lock(mutex_);
        const std::shared_ptr<Shelf>& owner = shelfOfLocked(lock, connection.executor());
        Shelf& shelf = *owner;
        shelf.lastPut.insert_or_assign(key, Clock::now());
        // One queue serves all keys, so the first waiter with this key is searched for.
        for (auto waiter = shelf.waiters.begin(); waiter != shelf.waiters.end(); ++waiter) {
            if ((*waiter)->key == key) {
                (*waiter)->handed.emplace(std::move(connection));
                // Taken off so that a second connection cannot be handed to the same waiter.
                shelf.waiters.erase(waiter);
                return;
            }
        }
        if (limits_.perKey == 0 || limits_.total == 0) {
            return;
        }
        // Tested before the total, so that a connection turned away for its key does not push out
        // another first.
        if (const auto sameKey = perKey_.find(key); sameKey != perKey_.end() && sameKey->second >= limits_.perKey) {
            return;
        }
        if (count_ >= limits_.total) {
            if (shelf.idle.empty()) {
                return;
            }
            displaced.emplace(takeOldestLocked(shelf));
        }
        // Looked up afresh, because making room may just have erased this key's count.
        ++perKey_[key];
        shelf.idle[key].push_back({std::move(connection), Clock::now()});
        ++count_;
        if ((sweepDue = claimSweepLocked(shelf))) {
            sweepShelf = owner;
        }
    }
    if (sweepDue) {
        setSweepTimer(*sweepShelf, *sweepDue);
    }
}

void IdlePool::closeAll()
{
    // Destroying a shelf also cancels its timer's wait, whose handler then gets an error and
    // returns.
    decltype(shelves_) closing;  // connections and timers go once the lock is released
    {
        std::lock_guard lock(mutex_);
        closing.swap(shelves_);
        perKey_.clear();
        count_ = 0;
    }
}

// The key must have a counted connection, as the lookup is not checked. Call this before erasing
// the shelf entry that `key` may view.
void IdlePool::forgetOneLocked(std::string_view key)
{
    --count_;
    const auto sameKey = perKey_.find(key);
    if (--sameKey->second == 0) {
        perKey_.erase(sameKey);
    }
}

// Needs a shelf that is not empty. Comparing the fronts is enough: with fronts released at 10 s
// and 7 s, the one from 7 s goes.
IdlePool::Idle IdlePool::takeOldestLocked(Shelf& shelf)
{
    auto oldest = shelf.idle.begin();
    for (auto entry = shelf.idle.begin(); entry != shelf.idle.end(); ++entry) {
        if (entry->second.front().since < oldest->second.front().since) {
            oldest = entry;
        }
    }
    Idle taken = std::move(oldest->second.front());
    oldest->second.pop_front();
    forgetOneLocked(oldest->first);
    if (oldest->second.empty()) {
        shelf.idle.erase(oldest);
    }
    return taken;
}

std::optional<Clock::time_point> IdlePool::claimSweepLocked(Shelf& shelf)
{
    if (shelf.sweepScheduled || shelf.idle.empty()) {
        return std::nullopt;
    }
    auto oldest = Clock::time_point::max();
    for (const auto& [key, connections] : shelf.idle) {
        oldest = std::min(oldest, connections.front().since);
    }
    shelf.sweepScheduled = true;
    // With the oldest released at 10 s and a timeout of 30 s, the sweep is due at 40 s.
    // Connections added later expire later, so a pending sweep need not be moved forward.
    return oldest + limits_.timeout;
}

void IdlePool::setSweepTimer(Shelf& shelf, Clock::time_point due)
{
    shelf.sweepTimer.expires_at(due);
    const auto& loop = asio::query(shelf.sweepTimer.get_executor(), asio::execution::context);
    // The handler carries the loop's address, not the shelf, and sweep looks the shelf up again,
    // as closeAll may have removed it.
    shelf.sweepTimer.async_wait([pool = weak_from_this(), &loop](boost::system::error_code ec) {
        if (ec) {
            return;
        }
        if (const auto self = pool.lock()) {
            self->sweep(loop);
        }
    });
}

// On `loop`'s own thread: only its shelf is touched.
void IdlePool::sweep(const asio::execution_context& loop)
{
    std::vector<Idle> expired;  // closed once the lock is released
    std::shared_ptr<Shelf> sweepShelf;
    std::optional<Clock::time_point> sweepDue;
    {
        std::lock_guard lock(mutex_);
        const auto found = shelves_.find(&loop);
        if (found == shelves_.end()) {
            return;
        }
        Shelf& shelf = *found->second;
        assertOnOwnLoop(shelf.sweepTimer, "IdlePool::sweep");
        // Cleared before claimSweepLocked below, which would otherwise refuse and leave the
        // remaining connections without a timer.
        shelf.sweepScheduled = false;
        const auto now = Clock::now();
        for (auto entry = shelf.idle.begin(); entry != shelf.idle.end();) {
            auto& connections = entry->second;
            // Stops at the first connection still young enough, since those behind it are newer.
            while (!connections.empty() && now - connections.front().since >= limits_.timeout) {
                expired.push_back(std::move(connections.front()));
                connections.pop_front();
                forgetOneLocked(entry->first);
            }
            entry = connections.empty() ? shelf.idle.erase(entry) : std::next(entry);
        }
        if ((sweepDue = claimSweepLocked(shelf))) {
            sweepShelf = found->second;
        }
    }
    if (sweepDue) {
        setSweepTimer(*sweepShelf, *sweepDue);
    }
}

}  // namespace bootgate::client
