#include "gateway/tunnel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <boost/asio/write.hpp>

#include "http/first_to_end.hpp"
#include "http/nothrow_awaitable.hpp"

namespace bootgate::gateway {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t pieceSize = 16 * 1024;
// As much as a pipe holds by default; splice moves no more in one call.
constexpr std::size_t pipeCapacity = 64 * 1024;

// A pipe that carries one direction's bytes between two sockets in the
// kernel. Both ends are non-blocking.
class Pipe {
public:
    Pipe()
    {
        if (::pipe2(ends_.data(), O_NONBLOCK | O_CLOEXEC) != 0) ends_ = {-1, -1};
    }
    ~Pipe()
    {
        for (int end : ends_)
            if (end >= 0) ::close(end);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool open() const { return ends_[0] >= 0; }
    int readEnd() const { return ends_[0]; }
    int writeEnd() const { return ends_[1]; }

private:
    std::array<int, 2> ends_;
};

asio::awaitable<error_code> writePending(boost::beast::flat_buffer& pending, tcp::socket& to)
{
    if (pending.size() == 0) co_return error_code{};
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
        if (readError) co_return;
        const auto [writeError, written] =
            co_await asio::async_write(to, asio::buffer(piece.data(), received), nothrowAwaitable);
        if (writeError) co_return;
    }
}

enum class Spliced { ended, unsupported };

// Moves bytes with splice(2) through `pipe`: the kernel hands the pages from
// one socket to the other, and nothing is copied through this process. Asio
// has no splice, so the loop waits for readiness itself; each wait is the
// direction's only operation on its socket.
asio::awaitable<Spliced> spliceUntilEnd(tcp::socket& from, tcp::socket& to, const Pipe& pipe)
{
    error_code ec;
    from.native_non_blocking(true, ec);
    if (!ec) to.native_non_blocking(true, ec);
    if (ec) co_return Spliced::unsupported;
    bool movedAny = false;
    for (;;) {
        const ssize_t received = ::splice(from.native_handle(), nullptr, pipe.writeEnd(), nullptr, pipeCapacity,
                                          SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (received == 0) co_return Spliced::ended;
        if (received < 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL && !movedAny) co_return Spliced::unsupported;
            if (errno != EAGAIN) co_return Spliced::ended;
            const auto [waitError] = co_await from.async_wait(tcp::socket::wait_read, nothrowAwaitable);
            if (waitError) co_return Spliced::ended;
            continue;
        }
        movedAny = true;
        for (auto inPipe = static_cast<std::size_t>(received); inPipe > 0;) {
            const ssize_t sent = ::splice(pipe.readEnd(), nullptr, to.native_handle(), nullptr, inPipe,
                                          SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (sent > 0) {
                inPipe -= static_cast<std::size_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (sent == 0 || errno != EAGAIN) co_return Spliced::ended;
            const auto [waitError] = co_await to.async_wait(tcp::socket::wait_write, nothrowAwaitable);
            if (waitError) co_return Spliced::ended;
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
        if (!pipe.open() || co_await spliceUntilEnd(from, to, pipe) == Spliced::unsupported)
            co_await copyUntilEnd(from, to);
    }
    closeBoth(from, to);
}

}  // namespace

asio::awaitable<void> tunnel(tcp::socket& client, boost::beast::flat_buffer& fromClient, tcp::socket& backend,
                             boost::beast::flat_buffer& fromBackend)
{
    // Either direction's end closes both sockets, which ends the other, so
    // only an exception can leave them open.
    co_await firstToEnd(copyOneWay(client, fromClient, backend), copyOneWay(backend, fromBackend, client));
    closeBoth(client, backend);
}

}  // namespace bootgate::gateway
