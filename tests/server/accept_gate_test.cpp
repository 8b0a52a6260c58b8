// A listener that stops accepting for a take-over: connections wait in the
// socket's queue, and are accepted by this server when it goes on, or by
// whoever holds the socket once it lets go.
#include "server/accept_gate.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "server/response_writer.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace bootgate::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::RawClient;
using test::TestServer;

const std::string request = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";

class AcceptGateTest : public ::testing::Test {
protected:
    AcceptGateTest() : gate_(server_.listenerLoop())
    {
        auto router = std::make_shared<Router>();
        router->handle("/hello",
                       [](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.write("hello"); });
        server_.serve(router, {}, &gate_);
    }
    // The gate goes before the server's loops: nothing may run on them then.
    ~AcceptGateTest() override { server_.stop(); }

    void pause() { asio::co_spawn(server_.listenerLoop(), gate_.pause(), asio::use_future).get(); }
    int copyOfSocket() { return asio::co_spawn(server_.listenerLoop(), gate_.copyOfSocket(), asio::use_future).get(); }

    TestServer server_;
    AcceptGate gate_;
};

// Whether a client's connection is taken off the queue within `limit`: a
// request sent on it is answered only once someone accepts it.
bool answeredWithin(RawClient& client, std::chrono::milliseconds limit)
{
    pollfd watched{client.socket().native_handle(), POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(limit.count())) == 1;
}

TEST_F(AcceptGateTest, ConnectionsWaitWhilePausedAndAreServedAfter)
{
    EXPECT_EQ(test::roundTrip(server_.port(), request).body(), "hello");
    pause();
    RawClient waiting(server_.port());  // connects: the queue takes it
    waiting.send(request);
    // A fifth of a second of silence: long past any answer of a server that accepts.
    EXPECT_FALSE(answeredWithin(waiting, 200ms));
    gate_.resumeAccepting();
    EXPECT_EQ(waiting.read().body(), "hello");
}

TEST_F(AcceptGateTest, AfterLettingGoTheOtherHolderAcceptsWhatWaits)
{
    pause();
    const int copy = copyOfSocket();
    ASSERT_GE(copy, 0);
    RawClient waiting(server_.port());
    waiting.send(request);
    gate_.letGo();
    const int accepted = ::accept(copy, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    char bytes[64];
    const auto got = ::read(accepted, bytes, sizeof bytes);
    EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), request);
    // The server accepts nothing more: a new connection waits for the copy.
    RawClient next(server_.port());
    next.send(request);
    EXPECT_FALSE(answeredWithin(next, 200ms));
    ::close(accepted);
    ::close(copy);
}

}  // namespace
}  // namespace bootgate::server
