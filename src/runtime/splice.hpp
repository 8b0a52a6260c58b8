// Moving bytes from one socket to another inside the kernel.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace bootgate {

// Bodies from this size on are spliced: below it, the pipe's own system calls
// cost more than the copy they spare.
inline constexpr std::uint64_t spliceMinimum = 64 * 1024;

// A pipe that carries bytes between two sockets in the kernel, non-blocking at both ends.
class Pipe {
public:
    Pipe();
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool open() const { return ends_[0] >= 0; }
    int readEnd() const { return ends_[0]; }
    int writeEnd() const { return ends_[1]; }

private:
    std::array<int, 2> ends_;
};

// How far a splice got, kept up to date as it goes, so that it stays true
// even when the coroutine doing it ends by cancellation's exception.
struct SpliceProgress {
    std::uint64_t moved = 0;  // written to the sink
    std::uint64_t taken = 0;  // read from the source: `moved`, and what was left in the pipe
};

enum class SpliceEnd {
    done,          // `limit` bytes moved
    sourceEnded,   // the source's stream ended first
    sourceFailed,  // reading failed, or the source was closed
    sinkFailed,    // writing failed, or the sink was closed
    cancelled,     // a wait was cancelled
    unsupported,   // the system cannot splice these sockets; nothing was moved
};

// Moves up to `limit` bytes from `from` to `to` through `pipe` with splice(2): the kernel hands
// the pages on, and nothing is copied through this process. Asio has no splice, so the loop waits
// for readiness itself; each wait is the only operation on its socket in its direction, so the
// caller must be the only reader of `from` and the only writer of `to`. Lets the event loop serve
// others after every few hundred KiB, however fast both sides are.
boost::asio::awaitable<SpliceEnd> spliceBytes(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to,
                                              const Pipe& pipe, SpliceProgress& progress,
                                              std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

}  // namespace bootgate
