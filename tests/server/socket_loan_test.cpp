// A socket lent to another thread for one operation comes back to its own loop, whatever the
// operation did; a descriptor dropped on the way is closed, never leaked.
#include "server/socket_loan.hpp"

#include <fcntl.h>

#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "runtime/nothrow_awaitable.hpp"
#include "support/fixture_backend.hpp"
#include "support/loopback_pair.hpp"

namespace bootgate::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// F_GETFD only reads the descriptor's flags, so the probe changes nothing; it fails with -1 once
// the number is closed. The answer holds only while nothing else in the process has opened a
// descriptor that reuses the number.
bool descriptorOpen(int descriptor)
{
    return ::fcntl(descriptor, F_GETFD) != -1;
}

TEST(SocketLoan, RunsTheOperationOnTheBorrowersThreadAndGivesTheSocketBack)
{
    test::IoThreads loop;
    test::IoThreads lane;
    test::LoopbackPair pair(loop.context());
    std::thread::id wroteOn;

    // Both rounds use the same pair, so the second one also shows that a socket that has been
    // given back can be lent again.
    for (const bool operationFails : {false, true}) {
        SCOPED_TRACE(operationFails ? "the operation fails" : "the operation succeeds");
        const error_code ec = loop.run([&]() -> asio::awaitable<error_code> {
            co_return co_await lendSocket(
                pair.ours, lane.context().get_executor(), [&](tcp::socket& socket) -> asio::awaitable<error_code> {
                    wroteOn = std::this_thread::get_id();
                    co_await asio::async_write(socket, asio::buffer("lent", 4), nothrowAwaitable);
                    // The error is made up after a write that went through, so the connection
                    // itself stays usable and the peer gets "lent" in both rounds.
                    co_return operationFails ? asio::error::broken_pipe : error_code{};
                });
        }());
        EXPECT_EQ(ec, operationFails ? error_code(asio::error::broken_pipe) : error_code{});
        EXPECT_NE(wroteOn, std::this_thread::get_id());
        char received[4];
        // Blocks until all four bytes are there, which leaves nothing of "lent" in the stream to
        // be mistaken for "home" below.
        asio::read(pair.peer, asio::buffer(received));
        EXPECT_EQ(std::string_view(received, 4), "lent");

        // Back on its own loop, registered there: an asynchronous write from the loop works.
        ASSERT_TRUE(pair.ours.is_open());
        const auto [writeError, written] = loop.run([&]() -> asio::awaitable<std::tuple<error_code, std::size_t>> {
            co_return co_await asio::async_write(pair.ours, asio::buffer("home", 4), nothrowAwaitable);
        }());
        EXPECT_FALSE(writeError);
        asio::read(pair.peer, asio::buffer(received));
        EXPECT_EQ(std::string_view(received, 4), "home");
    }
}

TEST(SocketLoan, ADetachedSocketDroppedOnTheWayIsClosed)
{
    asio::io_context loop;
    test::LoopbackPair pair(loop);
    // Taken before the detach, since the socket is no longer open afterwards and cannot be asked
    // for its number.
    const int descriptor = pair.ours.native_handle();
    error_code ec;
    {
        // Nothing takes the descriptor out of this object, so the end of the block has to close
        // it.
        auto detached = DetachedSocket::detach(pair.ours, ec);
        ASSERT_FALSE(ec);
        EXPECT_FALSE(detached.empty());
        EXPECT_FALSE(pair.ours.is_open());
        EXPECT_TRUE(descriptorOpen(descriptor));
    }
    EXPECT_FALSE(descriptorOpen(descriptor));
    // The peer sees the end.
    char byte;
    // This blocking read ends only because the connection's last descriptor is gone; a leaked copy
    // would leave it waiting.
    pair.peer.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace bootgate::server
