// The response writer on a client connection held on a loop of the test's: a body taken from
// another socket (spliceFrom) framed and sniffed as any other, whatever its size, and gathered
// bodies framed alike whether the bulk lane writes them or not.
#include "server/response_writer.hpp"

#include <sys/ioctl.h>

#include <csignal>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/fixture_backend.hpp"
#include "support/loopback_pair.hpp"
#include "support/wait.hpp"

namespace bootgate::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

// Bytes that no shift of a 64 KiB piece repeats, so that a lost, doubled or reordered piece
// shows, after `start`.
std::string bodyOf(std::size_t size, const std::string& start = "")
{
    std::string bytes = start.substr(0, size);
    bytes.reserve(size);
    for (std::size_t i = bytes.size(); i < size; ++i) {
        bytes += static_cast<char>((i % 251) ^ (i >> 16));
    }
    return bytes;
}

constexpr std::size_t small = 1000;
constexpr std::size_t large = 300 * 1024;  // past spliceMinimum, and past what one write takes

struct Request {
    unsigned version = 11;
    bool head = false;
};

// One answer as the client received it.
struct Received {
    test::RawClient::Response answer;
    bool chunked = false;
    bool closed = false;  // the connection was closed after the answer (not kept alive)
};

class ResponseWriterTest : public ::testing::Test {
protected:
    using Answer = std::function<asio::awaitable<void>(ResponseWriter&)>;

    // Answers `request` on a fresh connection with `answer`, then ends the answer as the
    // connection loop does: finish(), and a close when the connection is not kept alive. The
    // client reads it meanwhile, on this thread.
    Received exchange(const Request& request, Answer answer)
    {
        test::ServedClient served(loop.context());
        Received received;
        auto written = asio::co_spawn(
            loop.context(),
            [&]() -> asio::awaitable<void> {
                ResponseWriter w(served.connection, request.version, request.head, request.version >= 11);
                co_await answer(w);
                co_await w.finish();
                received.closed = !w.keepAlive();
                if (received.closed) {
                    served.connection.socket.close();
                }
            },
            asio::use_future);
        received.answer = served.client.read(request.head);
        received.chunked = served.client.lastWasChunked();
        EXPECT_EQ(written.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return received;
    }

    test::IoThreads loop;
};

// A backend's side: `body` sent into `source` from a thread of its own, the first
// `firstPiece` bytes alone, until they have been read, then the rest. `cutAfter` ends the body
// there by closing.
class Feeder {
public:
    Feeder(test::LoopbackPair& source, std::string body, std::size_t firstPiece = 0,
           std::size_t cutAfter = std::string::npos)
        : thread_(
              [&peer = source.peer, ours = source.ours.native_handle(), body = std::move(body), firstPiece, cutAfter] {
                  const std::string_view sent = std::string_view(body).substr(0, cutAfter);
                  boost::system::error_code ec;
                  if (firstPiece > 0) {
                      asio::write(peer, asio::buffer(sent.substr(0, firstPiece)), ec);
                      test::waitFor([ours] {
                          int queued = 0;
                          return ::ioctl(ours, FIONREAD, &queued) == 0 && queued == 0;
                      });
                  }
                  asio::write(peer, asio::buffer(sent.substr(firstPiece)), ec);
                  if (cutAfter != std::string::npos) {
                      peer.close(ec);
                  }
              })
    {
    }
    // The source's end must be closed first, so that a write into it can end.
    ~Feeder() { thread_.join(); }

private:
    std::thread thread_;
};

TEST_F(ResponseWriterTest, FramesASplicedBodyAsItsHeadSays)
{
    enum class Framing { length, chunked, close };
    struct Case {
        std::string name;
        std::size_t size;
        bool declared;  // the head has the body's Content-Length
        Request request;
        Framing framing;
    };
    const Case cases[] = {
        {"declared, small", small, true, {}, Framing::length},
        {"declared, large", large, true, {}, Framing::length},
        {"undeclared, to HTTP/1.1", large, false, {}, Framing::chunked},
        {"undeclared, to HTTP/1.0", large, false, {10}, Framing::close},
        {"declared, to HEAD", large, true, {11, true}, Framing::length},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = bodyOf(c.size);
        test::LoopbackPair source(loop.context());
        std::optional<SpliceEnd> end;
        std::optional<Feeder> feeder;
        const auto received = exchange(c.request, [&](ResponseWriter& w) -> asio::awaitable<void> {
            w.header().set(beast::http::field::content_type, "application/octet-stream");
            if (c.declared) {
                w.header().set(beast::http::field::content_length, std::to_string(c.size));
            }
            feeder.emplace(source, body);
            end = co_await w.spliceFrom(source.ours, c.size);
            source.ours.close();
        });
        feeder.reset();
        EXPECT_EQ(end, SpliceEnd::done);
        EXPECT_EQ(received.answer.count(beast::http::field::content_length), c.framing == Framing::length ? 1u : 0u);
        if (c.framing == Framing::length) {
            EXPECT_EQ(received.answer[beast::http::field::content_length], std::to_string(c.size));
        }
        EXPECT_EQ(received.chunked, c.framing == Framing::chunked);
        EXPECT_EQ(received.closed, c.framing == Framing::close);
        EXPECT_TRUE(received.answer.body() == (c.request.head ? "" : body));
    }
}

// A head without a type waits for the body's first bytes, which may have come with the backend's
// head (written before the splice) or come a few at a time.
TEST_F(ResponseWriterTest, SniffsASplicedBodyFromItsFirstBytes)
{
    const std::string html = "<!DOCTYPE html><p>hi</p>";
    struct Case {
        std::string name;
        std::string start;
        beast::http::field field;  // set to `value` when not unknown
        std::string value;
        std::size_t writtenFirst;  // bytes written before the splice
        std::size_t firstPiece;    // bytes the source sends alone first
        std::string type;          // empty: none
    };
    const Case cases[] = {
        {"html", html, beast::http::field::unknown, "", 0, 0, "text/html; charset=utf-8"},
        {"html, its start written first", html, beast::http::field::unknown, "", 5, 0, "text/html; charset=utf-8"},
        {"html, arriving 3 bytes first", html, beast::http::field::unknown, "", 0, 3, "text/html; charset=utf-8"},
        {"png", std::string("\x89PNG\r\n\x1a\n", 8), beast::http::field::unknown, "", 0, 0, "image/png"},
        {"typed", html, beast::http::field::content_type, "text/plain", 0, 0, "text/plain"},
        {"encoded", html, beast::http::field::content_encoding, "gzip", 0, 0, ""},
    };
    for (const auto& c : cases) {
        for (const std::size_t size : {small, large}) {
            SCOPED_TRACE(c.name + ", " + std::to_string(size) + " bytes");
            const std::string body = bodyOf(size, c.start);
            test::LoopbackPair source(loop.context());
            std::optional<SpliceEnd> end;
            std::optional<Feeder> feeder;
            const auto received = exchange({}, [&](ResponseWriter& w) -> asio::awaitable<void> {
                w.header().set(beast::http::field::content_length, std::to_string(size));
                if (c.field != beast::http::field::unknown) {
                    w.header().set(c.field, c.value);
                }
                co_await w.write(std::string_view(body).substr(0, c.writtenFirst));
                feeder.emplace(source, body.substr(c.writtenFirst), c.firstPiece);
                end = co_await w.spliceFrom(source.ours, size - c.writtenFirst);
                source.ours.close();
            });
            feeder.reset();
            EXPECT_EQ(end, SpliceEnd::done);
            EXPECT_EQ(received.answer[beast::http::field::content_type], c.type);
            EXPECT_EQ(received.answer.count(beast::http::field::content_type), c.type.empty() ? 0u : 1u);
            EXPECT_TRUE(received.answer.body() == body);
        }
    }
}

// The caller learns which side failed: the source's end or failure, or the client's.
TEST_F(ResponseWriterTest, TellsTheSourcesFailureFromTheClients)
{
    // Splicing into a socket whose peer has gone raises SIGPIPE, which the gateway ignores (main.cpp).
    struct SigpipeIgnored {
        SigpipeIgnored() : previous(std::signal(SIGPIPE, SIG_IGN)) {}
        ~SigpipeIgnored() { std::signal(SIGPIPE, previous); }
        void (*previous)(int);
    } sigpipeIgnored;

    enum class Failure { sourceEnds, sourceResets, clientGone };
    struct Case {
        std::string name;
        Failure failure;
        SpliceEnd end;
    };
    const Case cases[] = {
        {"the source ends early", Failure::sourceEnds, SpliceEnd::sourceEnded},
        {"the source resets", Failure::sourceResets, SpliceEnd::sourceFailed},
        {"the client has gone", Failure::clientGone, SpliceEnd::sinkFailed},
    };
    for (const auto& c : cases) {
        for (const bool declared : {true, false}) {
            SCOPED_TRACE(c.name + (declared ? ", spliced" : ", copied"));
            test::ServedClient served(loop.context());
            test::LoopbackPair source(loop.context());
            const std::string body = bodyOf(large);
            std::optional<Feeder> feeder;
            if (c.failure == Failure::sourceResets) {
                source.peer.set_option(asio::socket_base::linger(true, 0));
            }
            if (c.failure == Failure::clientGone) {
                served.client.socket().close();
            }
            // A client that reads, until the server closes, so that only the source can hold the answer up.
            std::thread reader([&, gone = c.failure == Failure::clientGone] {
                if (!gone) {
                    served.client.readAll();
                }
            });
            const auto [end, failed] = loop.run([&]() -> asio::awaitable<std::pair<SpliceEnd, bool>> {
                ResponseWriter w(served.connection, 11, false, true);
                w.header().set(beast::http::field::content_type, "application/octet-stream");
                if (declared) {
                    w.header().set(beast::http::field::content_length, std::to_string(large));
                }
                feeder.emplace(source, body, 0, c.failure == Failure::clientGone ? std::string::npos : large / 2);
                const SpliceEnd end = co_await w.spliceFrom(source.ours, large);
                source.ours.close();
                served.connection.socket.close();
                co_return std::pair{end, w.failed()};
            }());
            feeder.reset();
            reader.join();
            EXPECT_EQ(end, c.end);
            EXPECT_EQ(failed, c.failure == Failure::clientGone);
        }
    }
}

// Gathered bodies (a log's blocks) are framed as every answer is: whole with their length while
// small, then chunked to HTTP/1.1 clients and up to the close to HTTP/1.0 ones, whether the
// bulk lane writes them or the connection's loop does.
TEST_F(ResponseWriterTest, FramesAGatheredBodyOnTheLaneOrNot)
{
    test::IoThreads lane;
    enum class Framing { length, chunked, close };
    struct Case {
        std::size_t size;
        unsigned version;
        bool onLane;
        Framing framing;
    };
    const Case cases[] = {
        {100, 11, false, Framing::length},        {100, 10, false, Framing::length},
        {10 * 1024, 11, false, Framing::chunked}, {10 * 1024, 10, false, Framing::close},
        {128 * 1024, 11, true, Framing::chunked}, {128 * 1024, 10, true, Framing::close},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes to HTTP/1." + std::to_string(c.version % 10) +
                     (c.onLane ? " on the lane" : ""));
        const std::string body = bodyOf(c.size);
        std::vector<asio::const_buffer> pieces;
        for (std::size_t at = 0; at < body.size(); at += 4096) {
            pieces.push_back(asio::buffer(std::string_view(body).substr(at, 4096)));
        }
        const auto received = exchange({c.version}, [&](ResponseWriter& w) -> asio::awaitable<void> {
            w.header().set(beast::http::field::content_type, "text/plain; charset=utf-8");
            if (c.onLane) {
                co_await w.writeGatheredOn(lane.context().get_executor(), pieces);
            } else {
                co_await w.writeGathered(pieces);
            }
        });
        EXPECT_TRUE(received.answer.body() == body);
        EXPECT_EQ(received.chunked, c.framing == Framing::chunked);
        EXPECT_EQ(received.answer.count(beast::http::field::content_length), c.framing == Framing::length ? 1u : 0u);
        if (c.framing == Framing::length) {
            EXPECT_EQ(received.answer[beast::http::field::content_length], std::to_string(c.size));
        }
        EXPECT_EQ(received.closed, c.version < 11);
    }
}

}  // namespace
}  // namespace bootgate::server
