#include "server/connection_drain.hpp"

#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace bootgate::server {

namespace asio = boost::asio;

ConnectionDrain::Member::Member(ConnectionDrain* drain) : drain_(drain)
{
    if (drain_) {
        ++drain_->connections_;
    }
}

ConnectionDrain::Member::Member(Member&& other) noexcept
    : servedOne(other.servedOne), drain_(std::exchange(other.drain_, nullptr))
{
}

ConnectionDrain::Member::~Member()
{
    if (drain_) {
        drain_->countOut();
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

void ConnectionDrain::enterWait(Member& member, asio::ip::tcp::socket& socket)
{
    // A connection on a loop the drain was not told of is counted, not closed.
    if (auto* waits = waitsOf(socket.get_executor())) {
        member.socket_ = &socket;
        waits->waiting.push_back(member);
    }
}

void ConnectionDrain::leaveWait(Member& member)
{
    member.unlink();
    member.socket_ = nullptr;
}

void ConnectionDrain::drain(std::function<void()> whenNoneLeft)
{
    whenNoneLeft_ = std::move(whenNoneLeft);
    // A connection that starts to wait after this sees the flag; one that
    // waits already is found on its loop's list below.
    draining_ = true;
    closeWaiting(false);
    auto timer = std::make_shared<asio::steady_timer>(loops_.front()->loop, firstRequestGrace_);
    timer->async_wait([this, timer](boost::system::error_code) {
        graceOver_ = true;
        closeWaiting(true);
    });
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
                if (member.servedOne || freshOnes) {
                    boost::system::error_code ignored;
                    member.socket_->cancel(ignored);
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
