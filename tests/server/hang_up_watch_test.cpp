// Telling a client's hang-up while its answer is on the way: only the connection's end or failure
// counts, and bytes of its next request are kept for it, within their bound.
#include "server/hang_up_watch.hpp"

#include <atomic>
#include <optional>
#include <string>

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/fixture_backend.hpp"
#include "support/loopback_pair.hpp"
#include "support/wait.hpp"

namespace bootgate::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string buffered(const InboundConnection& connection)
{
    const auto data = connection.buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

// A client's connection on a loop and a watch on it, made, looked at and ended on that loop.
class WatchedClient {
    // Runs `look` on the loop, where the connection lives, and returns what it returns.
    template <typename Look>
    auto onLoop(Look look)
    {
        return loop_.run([&]() -> asio::awaitable<decltype(look())> { co_return look(); }());
    }

public:
    explicit WatchedClient(test::IoThreads& loop) : loop_(loop), served_(loop.context()) {}
    ~WatchedClient() { stopWatching(); }

    test::RawClient& client() { return served_.client; }

    // Starts watching, with `readBefore` in the connection's buffer as if read with the request.
    void watch(const std::string& readBefore = "")
    {
        onLoop([&] {
            served_.connection.buffer.commit(
                asio::buffer_copy(served_.connection.buffer.prepare(readBefore.size()), asio::buffer(readBefore)));
            watch_.emplace(served_.connection, [this] { ++hangUps_; });
            return 0;
        });
    }

    void stopWatching()
    {
        onLoop([&] {
            watch_.reset();
            return 0;
        });
    }

    int hangUps() const { return hangUps_; }
    bool hungUp()
    {
        return onLoop([&] { return watch_ && watch_->hungUp(); });
    }
    std::string buffer()
    {
        return onLoop([&] { return buffered(served_.connection); });
    }
    std::size_t leftInKernel()
    {
        return onLoop([&] { return served_.connection.socket.available(); });
    }

    // Waits for the client's hang-up with a watch of its own (the awaitable form); throws when it
    // does not come.
    void awaitHangUp() { loop_.run(waitForHangUp(served_.connection)); }

private:
    test::IoThreads& loop_;
    test::ServedClient served_;
    std::optional<HangUpWatch> watch_;
    std::atomic<int> hangUps_{0};
};

TEST(HangUpWatch, CountsTheConnectionsEndOrFailureAsAHangUp)
{
    enum class Leave { close, reset, halfClose };
    struct Case {
        std::string name;
        std::string readBefore;  // bytes of a next request read with this one
        std::string sentAfter;   // bytes of a next request sent while the watch runs
        Leave leave;
    };
    const Case cases[] = {
        {"closes", "", "", Leave::close},
        {"resets", "", "", Leave::reset},
        {"shuts its sending side down", "", "", Leave::halfClose},
        {"closes with a next request read before the watch", "GET /next", "", Leave::close},
        {"closes after a byte of a next request", "", "G", Leave::close},
        {"half-closes after a next request", "", "GET /next HTTP/1.1\r\n", Leave::halfClose},
    };
    test::IoThreads loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedClient watched(loop);
        watched.watch(c.readBefore);
        if (!c.sentAfter.empty()) {
            watched.client().send(c.sentAfter);
        }
        auto& socket = watched.client().socket();
        switch (c.leave) {
        case Leave::close: socket.close(); break;
        case Leave::reset:
            socket.set_option(asio::socket_base::linger(true, 0));
            socket.close();
            break;
        case Leave::halfClose: socket.shutdown(tcp::socket::shutdown_send); break;
        }
        ASSERT_TRUE(test::waitFor([&] { return watched.hangUps() > 0; }));
        EXPECT_TRUE(watched.hungUp());
        if (c.leave != Leave::reset) {
            EXPECT_EQ(watched.buffer(), c.readBefore + c.sentAfter);
        }
        watched.stopWatching();
        EXPECT_EQ(watched.hangUps(), 1);
    }
}

// A pipelining client sends its next request before its answer has come: its bytes wait in the
// connection's buffer, in order, for the next request's reading; and a watch that has ended
// tells nothing, whatever the client does afterwards.
TEST(HangUpWatch, KeepsANextRequestWithoutCallingItAHangUp)
{
    test::IoThreads loop;
    WatchedClient watched(loop);
    watched.watch();
    watched.client().send("GET /next HTTP/1.1\r\n");
    ASSERT_TRUE(test::waitFor([&] { return watched.buffer() == "GET /next HTTP/1.1\r\n"; }));
    watched.client().send("Host: x\r\n\r\n");
    ASSERT_TRUE(test::waitFor([&] { return watched.buffer() == "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"; }));
    EXPECT_FALSE(watched.hungUp());

    watched.stopWatching();
    watched.client().socket().close();
    // The close reaches a watch started now, and would have reached the ended one too.
    watched.awaitHangUp();
    EXPECT_EQ(watched.hangUps(), 0);
    EXPECT_EQ(watched.buffer(), "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
}

// Bytes read ahead are bounded: past readAheadLimit the client is held back by its own socket,
// where the rest of what it sent, its end included, stays unread.
TEST(HangUpWatch, ReadsAheadNoFurtherThanItsLimit)
{
    test::IoThreads loop;
    WatchedClient watched(loop);
    watched.watch();
    watched.client().send(std::string(readAheadLimit + 1000, 'n'));
    watched.client().socket().shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(test::waitFor([&] { return watched.buffer().size() >= readAheadLimit; }));
    ASSERT_TRUE(test::waitFor([&] { return watched.leftInKernel() == 1000; }));
    EXPECT_EQ(watched.buffer().size(), readAheadLimit);
    EXPECT_FALSE(watched.hungUp());
    EXPECT_EQ(watched.hangUps(), 0);
}

}  // namespace
}  // namespace bootgate::server
