// WebSocket load against an echo endpoint, through whatever stands in front of it.
//   bench_ws_load --port P --mode echo   [--clients 50] [--message-bytes 64]
//   bench_ws_load --port P --mode stream [--frame-bytes 1048576] [--window 4]
//   common: [--host 127.0.0.1] [--path /ws] [--seconds 5] [--threads 2] [--time-limit-s 90]
// echo: each client sends a text message and waits for its echo, again and
// again; prints messages per second over all clients. stream: one client keeps
// up to `window` binary frames in flight; prints echoed megabytes (10^6 bytes)
// per second. Counting starts once every client has finished its handshake.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "options.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using WebSocket = websocket::stream<tcp::socket>;

namespace {

// Measures how fast messages come back from a WebSocket echo server. main runs one io_context on
// several threads and gives each client a strand of its own, on which the client connects through
// open and then exchanges messages until something fails. The clients share the read-only options
// and the atomic Counters, nothing else. main waits for the handshakes, notes the counters, sleeps
// for the measuring time and prints the differences. The client loops have no stop signal, so the
// process leaves through _Exit instead of joining its threads.
struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::string path = "/ws";
    std::string mode = "echo";
    std::size_t clients = 50;
    std::size_t messageBytes = 64;
    std::size_t frameBytes = 1 << 20;
    std::size_t window = 4;
    double seconds = 5;
    unsigned threads = 2;
    unsigned timeLimitS = 90;
};

Options parse(int argc, char* argv[])
{
    Options o;
    bench::parseOptions(argc, argv, [&o](const std::string& key, const std::string& value) {
        if (key == "--host") {
            o.host = value;
        } else if (key == "--port") {
            o.port = static_cast<unsigned short>(std::stoi(value));
        } else if (key == "--path") {
            o.path = value;
        } else if (key == "--mode") {
            o.mode = value;
        } else if (key == "--clients") {
            o.clients = std::stoul(value);
        } else if (key == "--message-bytes") {
            o.messageBytes = std::stoul(value);
        } else if (key == "--frame-bytes") {
            o.frameBytes = std::stoul(value);
        } else if (key == "--window") {
            o.window = std::stoul(value);
        } else if (key == "--seconds") {
            o.seconds = std::stod(value);
        } else if (key == "--threads") {
            o.threads = static_cast<unsigned>(std::stoul(value));
        } else if (key == "--time-limit-s") {
            o.timeLimitS = static_cast<unsigned>(std::stoul(value));
        } else {
            return false;
        }
        return true;
    });
    // A window of 0 would make the stream writer wait before its first frame, and with 0 threads
    // nothing would run the clients.
    if (o.port == 0 || (o.mode != "echo" && o.mode != "stream") || o.window == 0 || o.threads == 0) {
        std::fprintf(stderr, "usage: bench_ws_load --port P --mode echo|stream [options]\n");
        std::exit(2);
    }
    // Done after all options are read, so it overrides --clients wherever that stood on the
    // command line.
    if (o.mode == "stream") {
        o.clients = 1;
    }
    return o;
}

// Written by the client coroutines on several threads while main reads. connected never goes down,
// and a client that breaks after its handshake is counted in failed as well.
struct Counters {
    std::atomic<std::size_t> connected{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<std::uint64_t> messages{0};
    std::atomic<std::uint64_t> bytes{0};
};

// Connects and shakes hands on a stream the caller owns; false on a network or handshake error.
// The host must be a numeric address, as no name is resolved here.
asio::awaitable<bool> open(WebSocket& ws, const Options& o)
{
    error_code ec;
    const tcp::endpoint server(asio::ip::make_address(o.host), o.port);
    co_await ws.next_layer().async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return false;
    }
    // Otherwise the system could hold back a short write while earlier data is unacknowledged, and
    // that delay would count as echo time.
    ws.next_layer().set_option(tcp::no_delay(true));
    // One frame per message, as large as the message.
    ws.auto_fragment(false);
    co_await ws.async_handshake(o.host + ":" + std::to_string(o.port), o.path,
                                asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

asio::awaitable<void> echoClient(const Options& o, Counters& counters)
{
    WebSocket ws(co_await asio::this_coro::executor);
    if (!co_await open(ws, o)) {
        ++counters.failed;
        co_return;
    }
    ++counters.connected;
    ws.text(true);
    const std::string message(o.messageBytes, 'x');
    beast::flat_buffer echoed;
    for (;;) {
        error_code ec;
        co_await ws.async_write(asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
        // Skipped after a failed write, so that ec still holds the write's error for the test
        // below.
        if (!ec) {
            co_await ws.async_read(echoed, asio::redirect_error(asio::use_awaitable, ec));
        }
        // Compares the length alone; the content of the echo is not checked.
        if (ec || echoed.size() != message.size()) {
            ++counters.failed;
            co_return;
        }
        // A read appends to the buffer. Without this, the second 64-byte echo would make the size
        // 128 and be taken for a failure.
        echoed.consume(echoed.size());
        // Relaxed order is enough, because no other data is published through these counters.
        counters.messages.fetch_add(1, std::memory_order_relaxed);
        counters.bytes.fetch_add(message.size(), std::memory_order_relaxed);
    }
}

// The writer and the reader share the stream (one read and one write may be
// pending at once) and the strand; the timer wakes the writer when a frame
// comes back and the window has room again.
asio::awaitable<void> streamClient(const Options& o, Counters& counters)
{
    const auto executor = co_await asio::this_coro::executor;
    WebSocket ws(executor);
    if (!co_await open(ws, o)) {
        ++counters.failed;
        co_return;
    }
    ++counters.connected;
    ws.binary(true);
    // Grows with the frame so that Beast's default limit for incoming messages does not apply; a
    // frame of 1048576 bytes allows 2097152.
    ws.read_message_max(o.frameBytes * 2);
    std::string frame(o.frameBytes, '\0');
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // The cast keeps the low byte. The first term repeats every 256 bytes and the second adds
        // one every 512, so byte 0 is 0, byte 1 is 131 and byte 512 is 1.
        frame[i] = static_cast<char>(i * 131 + (i >> 9));
    }
    // Plain variables will do for inFlight and broken: writer and reader run on the same strand,
    // never at the same moment.
    std::size_t inFlight = 0;
    bool broken = false;
    // Never expires by itself, so a wait on it ends through cancel().
    asio::steady_timer roomInWindow(executor, asio::steady_timer::time_point::max());

    auto writer = [&]() -> asio::awaitable<void> {
        while (!broken) {
            if (inFlight >= o.window) {
                error_code ignored;
                co_await roomInWindow.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                // A wake-up can mean room or a broken connection, so both conditions are tested
                // again. The reader cannot slip in between the test and the wait, so no wake-up is
                // lost.
                continue;
            }
            // Counted before the write, since the echo may be read before the writer resumes;
            // counting afterwards could take the unsigned value below zero. With a window of 4,
            // four writes raise it to 4 and the next pass waits until an echo brings it to 3.
            ++inFlight;
            error_code ec;
            co_await ws.async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                broken = true;
            }
        }
    };
    auto reader = [&]() -> asio::awaitable<void> {
        beast::flat_buffer echoed;
        while (!broken) {
            error_code ec;
            co_await ws.async_read(echoed, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || echoed.size() != frame.size()) {
                broken = true;
                // The writer may be waiting for room; without this call it would never see broken
                // and the join below would not finish.
                roomInWindow.cancel();
                break;
            }
            counters.bytes.fetch_add(echoed.size(), std::memory_order_relaxed);
            counters.messages.fetch_add(1, std::memory_order_relaxed);
            echoed.consume(echoed.size());
            --inFlight;
            roomInWindow.cancel();
        }
    };
    using namespace asio::experimental::awaitable_operators;
    // Waits for both sides, which keeps the stream, the frame and the two lambdas alive for as
    // long as either coroutine uses them.
    co_await (writer() && reader());
    // Both loops end only once broken is set, so coming here always means a failure.
    ++counters.failed;
}

}  // namespace

int main(int argc, char* argv[])
{
    const Options o = parse(argc, argv);
    ::alarm(o.timeLimitS);
    asio::io_context io(static_cast<int>(o.threads));
    Counters counters;
    for (std::size_t i = 0; i < o.clients; ++i) {
        auto strand = asio::make_strand(io);
        if (o.mode == "echo") {
            asio::co_spawn(strand, echoClient(o, counters), asio::detached);
        } else {
            asio::co_spawn(strand, streamClient(o, counters), asio::detached);
        }
    }
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < o.threads; ++i) {
        threads.emplace_back([&io] { io.run(); });
    }

    const auto handshakeLimit = Clock::now() + std::chrono::seconds(20);
    // Failed clients count too, so a refused connection ends the wait early instead of using up
    // the 20 seconds.
    while (counters.connected + counters.failed < o.clients && Clock::now() < handshakeLimit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (counters.connected < o.clients) {
        std::fprintf(stderr, "bench_ws_load: %zu of %zu clients finished the handshake\n", counters.connected.load(),
                     o.clients);
        std::fflush(stderr);
        // A normal return would destroy threads that are still joinable, which terminates the
        // program. _Exit runs no destructors and need not flush stdio, hence the explicit flush
        // before it.
        std::_Exit(1);
    }
    const auto start = Clock::now();
    // The clients have been exchanging since their own handshakes, so what they did before this
    // point is subtracted rather than reset.
    const auto messages0 = counters.messages.load();
    const auto bytes0 = counters.bytes.load();
    const auto failed0 = counters.failed.load();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    // The real elapsed time, as the sleep may last longer than asked; the rates are divided by
    // this.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto messages = counters.messages.load() - messages0;
    const auto bytes = counters.bytes.load() - bytes0;

    // Bytes are echoed payload, counted in one direction: 100000 messages of 64 bytes a second
    // print as 6.4 MB/s.
    std::printf("clients=%zu\nfailed=%zu\nseconds=%.3f\nmessages=%llu\nmessages_per_s=%.1f\nmb_per_s=%.1f\n", o.clients,
                counters.failed.load() - failed0, seconds, static_cast<unsigned long long>(messages),
                static_cast<double>(messages) / seconds, static_cast<double>(bytes) / seconds / 1e6);
    std::fflush(stdout);
    // The clients are still mid-exchange; the process ends without unwinding them.
    std::_Exit(0);
}
