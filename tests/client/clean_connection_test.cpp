// A backend connection serves another exchange only while confirmed clean: checked when it is
// handed on and again when it is taken, on every path it can take (the idle pool, a request
// waiting on its loop, the hand-over from one exchange to the next).
#include "client/clean_connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>

#include <gtest/gtest.h>

#include "client/transport.hpp"
#include "client/transport_steps.hpp"
#include "support/fd_capture.hpp"
#include "support/fixture_backend.hpp"
#include "support/wait.hpp"

namespace bootgate::client {
namespace {

using namespace bootgate::test;
using namespace std::chrono_literals;
using namespace std::string_view_literals;
using asio::ip::tcp;

enum class Path { idlePool, waitingRequest, handOver };
// afterReleaseThenElsewhere: the task's next exchange goes to another host first.
enum class When { beforeRelease, afterRelease, afterReleaseThenElsewhere };
enum class Unasked { answer, end };

struct DirtyCase {
    std::string name;
    Path path;
    When when;
    Unasked unasked;
    // The release is told the answer's last read drained the kernel, so it looks no further:
    // the look when taken must catch what came.
    bool drained = false;
};

void PrintTo(const DirtyCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

// A backend whose every connection only reads. The test makes it misbehave on one connection, on
// the backend's own thread (which alone uses its sockets), while its handler still holds it open.
class QuietBackend {
public:
    QuietBackend()
        : backend_([this](tcp::socket& socket) {
              const auto index = backend_.connectionsAccepted() - 1;
              if (index < sides_.size()) {
                  sides_[index] = &socket;
              }
              return readUntilClosed(socket);
          })
    {
    }

    FixtureBackend& fixture() { return backend_; }

    // On the backend's side of the `index`th connection (from 0): an answer nobody asked for, or
    // the end of what it sends. Returns once `ours`, a descriptor of our side, has it to read.
    void misbehave(std::size_t index, Unasked unasked, int ours)
    {
        ASSERT_TRUE(waitFor([&] { return sides_[index] != nullptr; }, 5s));
        tcp::socket* side = sides_[index];
        asio::post(side->get_executor(), [side, unasked] {
            boost::system::error_code ignored;
            if (unasked == Unasked::answer) {
                asio::write(*side, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"sv), ignored);
            } else {
                side->shutdown(tcp::socket::shutdown_send, ignored);
            }
        });
        pollfd readable{ours, POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, 5000), 1);
    }

private:
    std::array<std::atomic<tcp::socket*>, 4> sides_{nullptr, nullptr, nullptr, nullptr};
    FixtureBackend backend_;
};

std::size_t surplusLogged(const FdCapture& log)
{
    const std::string text = log.text();
    std::size_t count = 0;
    for (auto at = text.find("sent bytes after its answer"); at != std::string::npos;
         at = text.find("sent bytes after its answer", at + 1)) {
        ++count;
    }
    return count;
}

class DirtyConnection : public testing::TestWithParam<DirtyCase> {};

// Whether the connection the next request got was a reused one, after the backend misbehaved on
// the `dirtied`th connection at the case's time, on the case's path.
TEST_P(DirtyConnection, NeverServesAnotherExchange)
{
    const auto& param = GetParam();
    QuietBackend quiet;
    FixtureBackend& backend = quiet.fixture();
    IoThreads io;
    TransportSettings settings;
    // Past the idle limit, a connection put back goes only to a request waiting for one.
    if (param.path == Path::waitingRequest) {
        settings.maxIdleConnections = 0;
    }
    HttpTransport transport(settings);
    FdCapture log(STDERR_FILENO);

    // From the test's thread, or (`onLoop`) from a coroutine on the loop already.
    const auto releaseDirtied = [&](OutboundConnection connection, std::size_t index, ConnectionHandOver* handOver,
                                    bool onLoop) {
        // A duplicate of our side's descriptor, to see it become readable wherever the connection went.
        const int ours = ::dup(connection.socket.native_handle());
        if (param.when == When::beforeRelease) {
            quiet.misbehave(index, param.unasked, ours);
        }
        ExchangeEnd end = exchangeEnded;
        end.drained = param.drained;
        if (onLoop) {
            transport.release(std::move(connection), end, handOver);
        } else {
            releaseOnLoop(io, transport, std::move(connection), end, handOver);
        }
        if (param.when != When::beforeRelease) {
            quiet.misbehave(index, param.unasked, ours);
        }
        ::close(ours);
    };

    bool reused = true;
    switch (param.path) {
    case Path::idlePool:
        releaseDirtied(io.run(openConnection(transport, backend)), 0, nullptr, false);
        reused = io.run(openConnection(transport, backend)).reused;
        break;
    case Path::handOver: {
        // The task's next exchange takes the connection at once, in the same run of the loop as
        // it was confirmed; one the task leaves unused goes to the pool at its end, and is looked
        // at when taken from there.
        std::optional<ConnectionHandOver> handOver(std::in_place, transport);
        releaseDirtied(io.run(openConnection(transport, backend)), 0, &*handOver, false);
        if (param.when == When::beforeRelease) {
            reused = io.run([&]() -> asio::awaitable<bool> {
                auto [ec, connection] =
                    co_await transport.connect(backend.host(), backend.port(), Clock::time_point::max(), &*handOver);
                co_return !ec && connection.reused;
            }());
        } else if (param.when == When::afterRelease) {
            handOver.reset();
            reused = io.run(openConnection(transport, backend)).reused;
        } else {
            FixtureBackend elsewhere(readUntilClosed);
            reused = io.run([&]() -> asio::awaitable<bool> {
                auto [ignored, other] = co_await transport.connect(elsewhere.host(), elsewhere.port(),
                                                                   Clock::time_point::max(), &*handOver);
                auto [ec, connection] =
                    co_await transport.connect(backend.host(), backend.port(), Clock::time_point::max(), &*handOver);
                co_return !ec && connection.reused;
            }());
        }
        break;
    }
    case Path::waitingRequest:
        // Handed on in the waiting request's turn, before it takes it.
        if (const auto waited = io.run(waitWhileHandedOn(transport, backend, [&](OutboundConnection held) {
                releaseDirtied(std::move(held), 1, nullptr, true);
            }))) {
            reused = waited->reused;
        }
        break;
    }
    EXPECT_FALSE(reused);
    EXPECT_EQ(surplusLogged(log), param.unasked == Unasked::answer ? 1u : 0u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DirtyConnection,
    testing::Values(
        DirtyCase{"PoolAnswerBeforeRelease", Path::idlePool, When::beforeRelease, Unasked::answer},
        DirtyCase{"PoolAnswerBeforeDrainedRelease", Path::idlePool, When::beforeRelease, Unasked::answer, true},
        DirtyCase{"PoolAnswerWhileIdle", Path::idlePool, When::afterRelease, Unasked::answer},
        DirtyCase{"PoolEndWhileIdle", Path::idlePool, When::afterRelease, Unasked::end},
        DirtyCase{"WaiterAnswerBeforeRelease", Path::waitingRequest, When::beforeRelease, Unasked::answer},
        DirtyCase{"WaiterAnswerBeforeDrainedRelease", Path::waitingRequest, When::beforeRelease, Unasked::answer, true},
        DirtyCase{"WaiterAnswerBeforeTaken", Path::waitingRequest, When::afterRelease, Unasked::answer},
        DirtyCase{"WaiterEndBeforeTaken", Path::waitingRequest, When::afterRelease, Unasked::end},
        DirtyCase{"HandOverAnswerBeforeRelease", Path::handOver, When::beforeRelease, Unasked::answer},
        DirtyCase{"HandOverLeftAnswerInThePool", Path::handOver, When::afterRelease, Unasked::answer},
        DirtyCase{"HandOverLeftEndInThePool", Path::handOver, When::afterRelease, Unasked::end},
        DirtyCase{"HandOverLetGoForAnotherHost", Path::handOver, When::afterReleaseThenElsewhere, Unasked::answer}),
    [](const testing::TestParamInfo<DirtyCase>& info) { return info.param.name; });

// What the exchange's end says decides before anything is looked at: a connection whose request,
// answer or keep-alive was not whole is closed, and quietly (no backend misbehaved).
TEST(CleanConnection, KeepsOnlyAConnectionWhoseExchangeEndedWhole)
{
    FixtureBackend backend(readUntilClosed);
    IoThreads io;
    FdCapture log(STDERR_FILENO);
    for (const ExchangeEnd end : {ExchangeEnd{false, true, true}, ExchangeEnd{true, false, true},
                                  ExchangeEnd{true, true, false}, exchangeEnded}) {
        HttpTransport transport;
        releaseOnLoop(io, transport, io.run(openConnection(transport, backend)), end);
        const bool whole = end.requestSent && end.answerRead && end.keepAlive;
        EXPECT_EQ(io.run(openConnection(transport, backend)).reused, whole);
    }
    // Bytes left in our own buffer are an answer's surplus too.
    HttpTransport transport;
    auto connection = io.run(openConnection(transport, backend));
    beast::ostream(connection.buffer) << "HTTP/1.1 204 No Content\r\n\r\n";
    releaseOnLoop(io, transport, std::move(connection));
    EXPECT_FALSE(io.run(openConnection(transport, backend)).reused);
    EXPECT_EQ(surplusLogged(log), 1u) << log.text();
}

}  // namespace
}  // namespace bootgate::client
