#include "gateway/tunnel.hpp"

#include <array>

#include <boost/asio/write.hpp>

#include "runtime/first_to_end.hpp"
#include "runtime/nothrow_awaitable.hpp"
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

void closeBoth(tcp::socket& one, tcp::socket& other)
{
    error_code ignored;
    one.close(ignored);
    other.close(ignored);
}

// Ends by closing both sockets, which also ends the other direction at once,
// whatever it was waiting for. Splices where the system lets it, else copies.
asio::awaitable<void> copyOneWay(tcp::socket& from, boost::beast::flat_buffer& pending, tcp::socket& to)
{
    if (!co_await writePending(pending, to)) {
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
