#include "gateway/tunnel.hpp"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace bootgate::gateway {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t pieceSize = 16 * 1024;

asio::awaitable<void> copyUntilEnd(tcp::socket& from, boost::beast::flat_buffer& pending, tcp::socket& to)
{
    error_code ec;
    if (pending.size() > 0) {
        co_await asio::async_write(to, pending.data(), asio::redirect_error(asio::use_awaitable, ec));
        pending.consume(pending.size());
        pending.shrink_to_fit();
        if (ec) co_return;
    }
    std::array<char, pieceSize> piece;
    for (;;) {
        std::size_t received =
            co_await from.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await asio::async_write(to, asio::buffer(piece.data(), received),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

void closeBoth(tcp::socket& one, tcp::socket& other)
{
    error_code ignored;
    one.close(ignored);
    other.close(ignored);
}

// Ends by closing both sockets, which also ends the other direction at once,
// whatever it was waiting for.
asio::awaitable<void> copyOneWay(tcp::socket& from, boost::beast::flat_buffer& pending, tcp::socket& to)
{
    co_await copyUntilEnd(from, pending, to);
    closeBoth(from, to);
}

}  // namespace

asio::awaitable<void> tunnel(tcp::socket& client, boost::beast::flat_buffer& fromClient, tcp::socket& backend,
                             boost::beast::flat_buffer& fromBackend)
{
    using namespace asio::experimental::awaitable_operators;
    co_await (copyOneWay(client, fromClient, backend) || copyOneWay(backend, fromBackend, client));
}

}  // namespace bootgate::gateway
