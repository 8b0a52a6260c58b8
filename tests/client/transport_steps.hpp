// Steps of the transport's tests: a connection opened, released and handed to a waiting request
// as the relay and the check do it, on the loop its socket belongs to (the release looks at the
// socket, which only its loop may touch).
#pragma once

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/transport.hpp"
#include "support/fixture_backend.hpp"

namespace bootgate::client {

// An exchange that ended cleanly, as the relay and the check report one.
inline constexpr ExchangeEnd exchangeEnded{true, true, true};

inline boost::asio::awaitable<OutboundConnection> openConnection(HttpTransport& transport,
                                                                 const test::FixtureBackend& backend)
{
    auto [ec, connection] = co_await transport.connect(backend.host(), backend.port());
    if (ec) {
        throw boost::system::system_error(ec);
    }
    co_return std::move(connection);
}

inline void releaseOnLoop(test::IoThreads& io, HttpTransport& transport, OutboundConnection connection,
                          ExchangeEnd end = exchangeEnded, ConnectionHandOver* handOver = nullptr)
{
    io.run([&]() -> boost::asio::awaitable<void> {
        transport.release(std::move(connection), end, handOver);
        co_return;
    }());
}

// On a loop of a transport that may keep no connection idle: a request of the loop that waits for
// a connection while another request hands one on (`handOn`, given the held connection, in the
// waiting request's turn). The backend is in use on the loop first: a connection released there
// is closed, for want of room. The connection the waiting request got; none if it never got one.
template <typename HandOn>
boost::asio::awaitable<std::optional<OutboundConnection>> waitWhileHandedOn(HttpTransport& transport,
                                                                            const test::FixtureBackend& backend,
                                                                            HandOn handOn)
{
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    transport.release(co_await openConnection(transport, backend), exchangeEnded);
    auto held = co_await openConnection(transport, backend);
    std::optional<OutboundConnection> waited;
    bool asked = false;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
            asked = true;  // and waits from here on, in the same turn
            waited.emplace(co_await openConnection(transport, backend));
        },
        asio::detached);
    for (int turn = 0; turn < 100 && !asked; ++turn) {
        co_await asio::post(executor, asio::use_awaitable);
    }
    handOn(std::move(held));
    for (int turn = 0; turn < 100 && !waited; ++turn) {
        co_await asio::post(executor, asio::use_awaitable);
    }
    co_return std::move(waited);
}

}  // namespace bootgate::client
