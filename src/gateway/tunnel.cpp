#include "gateway/tunnel.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <string>

#include <boost/asio/write.hpp>

#include "runtime/first_to_end.hpp"
#include "runtime/loop_check.hpp"
#include "runtime/nothrow_awaitable.hpp"
#include "runtime/receive_now.hpp"
#include "runtime/splice.hpp"

namespace bootgate::gateway {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t pieceSize = 16 * 1024;

asio::awaitable<error_code> writePending(boost::beast::flat_buffer& pending, tcp::socket& to)
{
    if (pending.size() == 0) {
        co_return error_code{};
    }
    const auto [ec, written] = co_await asio::async_write(to, pending.data(), nothrowAwaitable);
    pending.consume(pending.size());
    pending.shrink_to_fit();
    co_return ec;
}

asio::awaitable<void> copyUntilEnd(tcp::socket& from, tcp::socket& to)
{
    std::array<char, pieceSize> piece;
    for (;;) {
        const auto [readError, received] = co_await from.async_read_some(asio::buffer(piece), nothrowAwaitable);
        if (readError) {
            co_return;
        }
        const auto [writeError, written] =
            co_await asio::async_write(to, asio::buffer(piece.data(), received), nothrowAwaitable);
        if (writeError) {
            co_return;
        }
    }
}

enum class Copied { ended, bulk };

// Small messages, as most of a WebSocket's are, each taken with one read and
// passed on with one write from a scratch buffer of the thread's, so that a
// quiet tunnel holds no buffer of its own and a message costs two system
// calls where a splice costs three (and a pipe per direction). What the
// client cannot take at once is kept and written before the next read. A
// read that fills the whole scratch buffer says more is coming in bulk,
// which splicing moves for less: `bulk`. A readiness event is only a hint,
// confirmed by the read (receiveNow); the write that only tries is send with
// MSG_DONTWAIT, for the reason receiveNow gives.
asio::awaitable<Copied> copySmallMessages(tcp::socket& from, tcp::socket& to)
{
    assertOnOwnLoop(from, "copySmallMessages");
    assertOnOwnLoop(to, "copySmallMessages");
    for (;;) {
        const auto [waitError] = co_await from.async_wait(tcp::socket::wait_read, nothrowAwaitable);
        if (waitError) {
            co_return Copied::ended;
        }
        std::string rest;
        bool bulk = false;
        {
            // Holds bytes only within this block, where nothing is awaited: every
            // tunnel of the thread shares it.
            thread_local std::array<char, pieceSize> scratch;
            const auto received = receiveNow(from, asio::buffer(scratch));
            if (received.state == ReceiveState::nothing) {
                continue;
            }
            if (received.state == ReceiveState::ended) {
                co_return Copied::ended;
            }
            const std::size_t size = received.size;
            const ssize_t sent = ::send(to.native_handle(), scratch.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                co_return Copied::ended;
            }
            const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
            rest.assign(scratch.data() + done, size - done);
            bulk = size == scratch.size();
        }
        if (!rest.empty()) {
            const auto [writeError, written] = co_await asio::async_write(to, asio::buffer(rest), nothrowAwaitable);
            if (writeError) {
                co_return Copied::ended;
            }
        }
        if (bulk) {
            co_return Copied::bulk;
        }
    }
}

void closeBoth(tcp::socket& one, tcp::socket& other)
{
    error_code ignored;
    one.close(ignored);
    other.close(ignored);
}

// Ends by closing both sockets, which also ends the other direction at once,
// whatever it was waiting for. Small messages are copied; once bulk comes,
// the rest is spliced where the system lets it, else copied.
asio::awaitable<void> copyOneWay(tcp::socket& from, boost::beast::flat_buffer& pending, tcp::socket& to)
{
    if (!co_await writePending(pending, to) && co_await copySmallMessages(from, to) == Copied::bulk) {
        const Pipe pipe;
        bool spliced = false;
        if (pipe.open()) {
            SpliceProgress progress;
            spliced = co_await spliceBytes(from, to, pipe, progress) != SpliceEnd::unsupported;
        }
        if (!spliced) {
            co_await copyUntilEnd(from, to);
        }
    }
    closeBoth(from, to);
}

}  // namespace

asio::awaitable<void> tunnel(tcp::socket client, boost::beast::flat_buffer fromClient, tcp::socket& backend,
                             boost::beast::flat_buffer& fromBackend)
{
    // Either direction's end closes both sockets, which ends the other, so
    // only an exception can leave them open.
    co_await firstToEnd(copyOneWay(client, fromClient, backend), copyOneWay(backend, fromBackend, client));
    closeBoth(client, backend);
}

}  // namespace bootgate::gateway
