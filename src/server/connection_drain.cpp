#include "server/connection_drain.hpp"

#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/parent_from_member.hpp>

#include "server/inbound_connection.hpp"

namespace bootgate::server {

namespace asio = boost::asio;

ConnectionDrain::Member::Member(ConnectionDrain* drain) : tagged_(reinterpret_cast<std::uintptr_t>(drain))
{
    if (drain) {
        ++drain->connections_;
    }
}

ConnectionDrain::Member::Member(Member&& other) noexcept : tagged_(std::exchange(other.tagged_, 0))
{
}

ConnectionDrain::Member::~Member()
{
    if (auto* drain = this->drain()) {
        drain->countOut();
    }
}

ConnectionDrain::ConnectionDrain(std::vector<Loop> loops, std::chrono::milliseconds firstRequestGrace)
    : firstRequestGrace_(firstRequestGrace)
{
    for (auto& loop : loops) {
        loops_.push_back(std::make_unique<LoopWaits>(LoopWaits{std::move(loop), {}}));
    }
}

// A handful of loops: a look down the list costs less than any lookup.
ConnectionDrain::LoopWaits* ConnectionDrain::waitsOf(const asio::any_io_executor& executor)
{
    if (const auto* loop = executor.target<Loop>()) {
        for (auto& waits : loops_) {
            if (waits->loop == *loop) {
                return waits.get();
            }
        }
    }
    return nullptr;
}

void ConnectionDrain::enterWait(Member& member, const asio::any_io_executor& loop)
{
    // A connection on a loop the drain was not told of is counted, not closed.
    if (auto* waits = waitsOf(loop)) {
        waits->waiting.push_back(member);
    }
}

void ConnectionDrain::leaveWait(Member& member)
{
    member.unlink();
}

void ConnectionDrain::drain(std::function<void()> whenNoneLeft)
{
    whenNoneLeft_ = std::move(whenNoneLeft);
    // A connection that starts to wait after this sees the flag; one that
    // waits already is found on its loop's list below.
    draining_ = true;
    closeWaiting(false);
    if (!loops_.empty()) {
        auto timer = std::make_shared<asio::steady_timer>(loops_.front()->loop, firstRequestGrace_);
        timer->async_wait([this, timer](boost::system::error_code) {
            graceOver_ = true;
            closeWaiting(true);
        });
    }
    ++connections_;  // the drain's own count, so that none left is seen once
    countOut();
}

// On each loop: a waiting connection's wait is cancelled; its handler then
// looks at the socket and serves or closes it (connection_loop.cpp).
void ConnectionDrain::closeWaiting(bool freshOnes)
{
    for (auto& waits : loops_) {
        asio::post(waits->loop, [&waits = *waits, freshOnes] {
            for (auto& member : waits.waiting) {
                if (member.servedOne() || freshOnes) {
                    auto* connection =
                        boost::intrusive::get_parent_from_member(&member, &InboundConnection::drainMember);
                    boost::system::error_code ignored;
                    connection->socket.cancel(ignored);
                }
            }
        });
    }
}

void ConnectionDrain::countOut()
{
    if (--connections_ == 0 && draining_ && !noneLeftCalled_.exchange(true)) {
        whenNoneLeft_();
    }
}

}  // namespace bootgate::server
