/*
 * Relays a stream by splicing from the source socket into a pipe, and from the pipe into the sink.
 * Each round empties the pipe before the next read, so at most one pipeful is under way. The loop
 * tries first and waits for readiness only on EAGAIN. Counts go straight into the caller's
 * SpliceProgress, and the SpliceEnd returned says what stopped the loop.
 */
#include "runtime/splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/loop_check.hpp"
#include "runtime/nothrow_awaitable.hpp"

namespace bootgate {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// As much as a pipe holds by default; splice moves no more in one call.
constexpr std::size_t pipeCapacity = 64 * 1024;
// Bytes moved in one turn of the event loop before the others get theirs.
constexpr std::uint64_t bytesPerTurn = 256 * 1024;

}  // namespace

Pipe::Pipe()
{
    // On failure both ends are -1, so open() is false and the destructor closes nothing.
    if (::pipe2(ends_.data(), O_NONBLOCK | O_CLOEXEC) != 0) {
        ends_ = {-1, -1};
    }
}

Pipe::~Pipe()
{
    for (int end : ends_) {
        if (end >= 0) {
            ::close(end);
        }
    }
}

asio::awaitable<SpliceEnd> spliceBytes(tcp::socket& from, tcp::socket& to, const Pipe& pipe, SpliceProgress& progress,
                                       std::uint64_t limit)
{
    using End = SpliceEnd;
    assertOnOwnLoop(from, "spliceBytes");
    assertOnOwnLoop(to, "spliceBytes");
    error_code ec;
    // SPLICE_F_NONBLOCK by itself covers the pipe's ends; the sockets must be non-blocking too, or
    // a splice could stall the whole event loop.
    from.native_non_blocking(true, ec);
    if (!ec) {
        to.native_non_blocking(true, ec);
    }
    if (ec) {
        co_return End::unsupported;
    }
    auto& moved = progress.moved;
    std::uint64_t movedThisTurn = 0;
    while (moved < limit) {
        // Four full pipes make up a turn; the post then queues this coroutine behind handlers that
        // are already waiting.
        if (movedThisTurn >= bytesPerTurn) {
            movedThisTurn = 0;
            co_await asio::post(co_await asio::this_coro::executor, nothrowAwaitable);
        }
        // A limit of 100000 asks for 65536 bytes first and, once all of those have moved, for
        // 34464.
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(limit - moved, pipeCapacity));
        const ssize_t received = ::splice(from.native_handle(), nullptr, pipe.writeEnd(), nullptr, wanted,
                                          SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (received == 0) {
            co_return End::sourceEnded;
        }
        if (received > 0) {
            progress.taken += static_cast<std::uint64_t>(received);
        }
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Once bytes have moved, EINVAL ends as sourceFailed instead, since unsupported
            // promises that nothing was moved.
            if (errno == EINVAL && moved == 0) {
                co_return End::unsupported;
            }
            if (errno != EAGAIN) {
                co_return End::sourceFailed;
            }
            // Earlier rounds emptied the pipe, so EAGAIN means that the source has nothing to
            // read, not that the pipe is full.
            const auto [waitError] = co_await from.async_wait(tcp::socket::wait_read, nothrowAwaitable);
            if (waitError == asio::error::operation_aborted) {
                co_return End::cancelled;
            }
            if (waitError) {
                co_return End::sourceFailed;
            }
            continue;
        }
        for (auto inPipe = static_cast<std::size_t>(received); inPipe > 0;) {
            const ssize_t sent = ::splice(pipe.readEnd(), nullptr, to.native_handle(), nullptr, inPipe,
                                          SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (sent > 0) {
                inPipe -= static_cast<std::size_t>(sent);
                moved += static_cast<std::uint64_t>(sent);
                movedThisTurn += static_cast<std::uint64_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent == 0 || errno != EAGAIN) {
                co_return End::sinkFailed;
            }
            const auto [waitError] = co_await to.async_wait(tcp::socket::wait_write, nothrowAwaitable);
            // Leaving here, or on a sink failure, strands bytes in the pipe: `taken` minus `moved`
            // tells how many.
            if (waitError == asio::error::operation_aborted) {
                co_return End::cancelled;
            }
            if (waitError) {
                co_return End::sinkFailed;
            }
        }
    }
    co_return End::done;
}

}  // namespace bootgate
