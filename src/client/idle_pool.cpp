#include "client/idle_pool.hpp"

#include "runtime/socket_peek.hpp"

namespace bootgate::client {

namespace asio = boost::asio;
using asio::ip::tcp;

struct IdlePool::Shelf {
    explicit Shelf(const asio::any_io_executor& executor) : sweepTimer(executor) {}

    std::map<std::string, std::deque<Idle>, std::less<>> idle;
    asio::steady_timer sweepTimer;
    bool sweepScheduled = false;
};

bool isStillIdle(tcp::socket& socket)
{
    return peekSocket(socket) == Peeked::nothing;
}

IdlePool::IdlePool(IdleLimits limits) : limits_(limits)
{
}

IdlePool::~IdlePool() = default;

std::optional<tcp::socket> IdlePool::take(const std::string& key, const asio::execution_context& loop)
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
    const auto now = Clock::now();
    std::optional<tcp::socket> reusable;
    while (!connections.empty() && !reusable) {
        Idle idle = std::move(connections.back());
        connections.pop_back();
        forgetOne(key);
        if (now - idle.since < limits_.timeout && isStillIdle(idle.socket)) {
            reusable.emplace(std::move(idle.socket));
        }
    }
    if (connections.empty()) {
        shelf->second->idle.erase(found);
    }
    return reusable;
}

void IdlePool::put(const std::string& key, tcp::socket socket)
{
    if (!socket.is_open() || limits_.perKey == 0 || limits_.total == 0) {
        return;
    }
    const auto& loop = asio::query(socket.get_executor(), asio::execution::context);
    std::lock_guard lock(mutex_);
    auto& shelf = shelves_[&loop];
    if (!shelf) {
        shelf = std::make_unique<Shelf>(socket.get_executor());
    }
    if (const auto sameKey = perKey_.find(key); sameKey != perKey_.end() && sameKey->second >= limits_.perKey) {
        return;
    }
    if (count_ >= limits_.total) {
        if (shelf->idle.empty()) {
            return;
        }
        removeOldest(*shelf);
    }
    shelf->idle[key].push_back({std::move(socket), Clock::now()});
    ++perKey_[key];
    ++count_;
    scheduleSweep(*shelf);
}

void IdlePool::closeAll()
{
    std::lock_guard lock(mutex_);
    shelves_.clear();
    perKey_.clear();
    count_ = 0;
}

void IdlePool::forgetOne(std::string_view key)
{
    --count_;
    const auto sameKey = perKey_.find(key);
    if (--sameKey->second == 0) {
        perKey_.erase(sameKey);
    }
}

void IdlePool::removeOldest(Shelf& shelf)
{
    auto oldest = shelf.idle.begin();
    for (auto entry = shelf.idle.begin(); entry != shelf.idle.end(); ++entry) {
        if (entry->second.front().since < oldest->second.front().since) {
            oldest = entry;
        }
    }
    oldest->second.pop_front();
    forgetOne(oldest->first);
    if (oldest->second.empty()) {
        shelf.idle.erase(oldest);
    }
}

void IdlePool::scheduleSweep(Shelf& shelf)
{
    if (shelf.sweepScheduled || shelf.idle.empty()) {
        return;
    }
    auto oldest = Clock::time_point::max();
    for (const auto& [key, connections] : shelf.idle) {
        oldest = std::min(oldest, connections.front().since);
    }
    shelf.sweepScheduled = true;
    shelf.sweepTimer.expires_at(oldest + limits_.timeout);
    const auto& loop = asio::query(shelf.sweepTimer.get_executor(), asio::execution::context);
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
    std::lock_guard lock(mutex_);
    const auto found = shelves_.find(&loop);
    if (found == shelves_.end()) {
        return;
    }
    Shelf& shelf = *found->second;
    shelf.sweepScheduled = false;
    const auto now = Clock::now();
    for (auto entry = shelf.idle.begin(); entry != shelf.idle.end();) {
        auto& connections = entry->second;
        while (!connections.empty() && now - connections.front().since >= limits_.timeout) {
            connections.pop_front();
            forgetOne(entry->first);
        }
        entry = connections.empty() ? shelf.idle.erase(entry) : std::next(entry);
    }
    scheduleSweep(shelf);
}

}  // namespace bootgate::client
