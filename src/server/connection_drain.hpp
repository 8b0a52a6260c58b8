// Letting a server's connections go once another process serves the port:
// each ends between two requests, never in the middle of one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>

namespace bootgate::server {

// One per server, told of every connection of its serving loops. Until
// drain() nothing changes but the count. From then on:
// - a connection that waits for its next request is closed, unless bytes of
//   one are already there (a readiness event is a hint: the socket is looked
//   at first), which it then serves, as it serves whatever it has read;
// - a connection that is serving ends after its answer, once nothing it has
//   read is left unanswered;
// - a connection that has not yet sent its first request gets
//   `firstRequestGrace` to send it: it was accepted here a moment ago;
// - once no connection is left, `whenNoneLeft` is called, on the thread of
//   whichever loop closed the last one.
class ConnectionDrain {
public:
    using Loop = boost::asio::io_context::executor_type;

    // A connection's membership: counts it, and lists it while it waits.
    // Kept small, since every idle connection holds one: the list's links and
    // one word for the drain, whose lowest bit says whether the connection
    // has served a request (a drain is aligned, so that bit is free).
    class Member : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
    public:
        Member() = default;
        explicit Member(ConnectionDrain* drain);
        // The count moves with the connection; a moved member waits nowhere.
        Member(Member&& other) noexcept;
        Member& operator=(Member&&) = delete;
        ~Member();

        bool servedOne() const { return (tagged_ & servedBit) != 0; }
        void markServed() { tagged_ |= servedBit; }

    private:
        friend class ConnectionDrain;
        static constexpr std::uintptr_t servedBit = 1;
        ConnectionDrain* drain() const { return reinterpret_cast<ConnectionDrain*>(tagged_ & ~servedBit); }

        std::uintptr_t tagged_ = 0;
    };

    ConnectionDrain(std::vector<Loop> loops, std::chrono::milliseconds firstRequestGrace);
    ConnectionDrain(const ConnectionDrain&) = delete;
    ConnectionDrain& operator=(const ConnectionDrain&) = delete;

    bool draining() const { return draining_.load(); }

    // Whether a connection about to wait is to end instead: it has served a
    // request, or its grace for the first one is over.
    bool closesWaiting(const Member& member) const
    {
        return draining_.load() && (member.servedOne() || graceOver_.load());
    }

    // On the connection's loop: it waits for its next request from now until
    // leaveWait (or its end). `member` is the drainMember of an
    // InboundConnection, whose socket a drain cancels.
    void enterWait(Member& member, const boost::asio::any_io_executor& loop);
    static void leaveWait(Member& member);

    // From any thread, once.
    void drain(std::function<void()> whenNoneLeft);

    std::size_t connections() const { return connections_.load(); }

private:
    using WaitList = boost::intrusive::list<Member, boost::intrusive::constant_time_size<false>>;
    struct LoopWaits {
        Loop loop;
        WaitList waiting;  // touched on `loop` alone
    };

    LoopWaits* waitsOf(const boost::asio::any_io_executor& executor);
    void closeWaiting(bool freshOnes);
    void countOut();

    std::vector<std::unique_ptr<LoopWaits>> loops_;
    std::chrono::milliseconds firstRequestGrace_;
    std::atomic<bool> draining_ = false;
    std::atomic<bool> graceOver_ = false;
    std::atomic<std::size_t> connections_ = 0;
    std::function<void()> whenNoneLeft_;
    std::atomic<bool> noneLeftCalled_ = false;
};

}  // namespace bootgate::server
