#include "client/idle_pool.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace bootgate::client {
bool isStillIdle(boost::asio::ip::tcp::socket& socket)
{
    char byte;
    const auto received = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

IdlePool::IdlePool(boost::asio::io_context& ioContext, IdleLimits limits) : limits_(limits), sweepTimer_(ioContext)
{
}

boost::asio::execution_context& contextOf(boost::asio::ip::tcp::socket& socket)
{
    return boost::asio::query(socket.get_executor(), boost::asio::execution::context);
}

std::optional<boost::asio::ip::tcp::socket> IdlePool::take(const std::string& key,
                                                           const boost::asio::execution_context& preferred)
{
    std::lock_guard lock(mutex_);
    const auto found = idle_.find(key);
    if (found == idle_.end()) return std::nullopt;
    auto& connections = found->second;
    const auto now = Clock::now();
    std::optional<boost::asio::ip::tcp::socket> reusable;
    while (!connections.empty() && !reusable) {
        auto pick = std::prev(connections.end());
        for (auto it = connections.end(); it != connections.begin();) {
            if (&contextOf((--it)->socket) == &preferred) {
                pick = it;
                break;
            }
        }
        Idle idle = std::move(*pick);
        connections.erase(pick);
        --count_;
        if (now - idle.since < limits_.timeout && isStillIdle(idle.socket)) reusable.emplace(std::move(idle.socket));
    }
    if (connections.empty()) idle_.erase(found);
    return reusable;
}

void IdlePool::put(const std::string& key, boost::asio::ip::tcp::socket socket)
{
    if (!socket.is_open() || limits_.perKey == 0 || limits_.total == 0) return;
    std::lock_guard lock(mutex_);
    auto& connections = idle_[key];
    if (connections.size() >= limits_.perKey) return;
    connections.push_back({std::move(socket), Clock::now()});
    if (++count_ > limits_.total) closeOldest();
    scheduleSweep();
}

void IdlePool::closeAll()
{
    std::lock_guard lock(mutex_);
    idle_.clear();
    count_ = 0;
    sweepTimer_.cancel();
    sweepScheduled_ = false;
}

void IdlePool::closeOldest()
{
    auto oldest = idle_.end();
    for (auto entry = idle_.begin(); entry != idle_.end(); ++entry) {
        if (oldest == idle_.end() || entry->second.front().since < oldest->second.front().since) oldest = entry;
    }
    oldest->second.pop_front();
    --count_;
    if (oldest->second.empty()) idle_.erase(oldest);
}

void IdlePool::scheduleSweep()
{
    if (sweepScheduled_ || count_ == 0) return;
    auto oldest = Clock::time_point::max();
    for (const auto& [key, connections] : idle_) oldest = std::min(oldest, connections.front().since);
    sweepScheduled_ = true;
    sweepTimer_.expires_at(oldest + limits_.timeout);
    sweepTimer_.async_wait([pool = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (const auto self = pool.lock()) self->sweep();
    });
}

void IdlePool::sweep()
{
    std::lock_guard lock(mutex_);
    sweepScheduled_ = false;
    const auto now = Clock::now();
    for (auto entry = idle_.begin(); entry != idle_.end();) {
        auto& connections = entry->second;
        while (!connections.empty() && now - connections.front().since >= limits_.timeout) {
            connections.pop_front();
            --count_;
        }
        entry = connections.empty() ? idle_.erase(entry) : std::next(entry);
    }
    scheduleSweep();
}

}  // namespace bootgate::client
