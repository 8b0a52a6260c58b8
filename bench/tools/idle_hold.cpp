// Holds many idle keep-alive connections to an HTTP server, each after one
// answered request, and measures what they cost the server: its memory before
// and after (PSS, private dirty and RSS of the server's process tree), and the
// latency of a request on a fresh connection while they are held.
//   bench_idle_hold --port P [--host 127.0.0.1] [--path /small.txt]
//                   [--connections 10000] [--concurrency 100] [--pid SERVER_PID]
//                   [--samples 20] [--settle-ms 1000] [--time-limit-s 180]
//                   [--burst-wait-s S] [--hold-s S] [--at-once-ms 300]
// With --burst-wait-s, every held connection then sends a request at once and
// reads its answer, all of them close, and after S seconds the server's
// memory is read once more: what a burst leaves behind.
// With --hold-s, the connections are held S seconds longer before the
// fresh-connection samples, for a soak that other load runs beside.
// The memory is also read --at-once-ms after the connections are opened (and
// after the burst's connections close): what the server holds before any
// periodic clean-up of its own could have run.
// Prints one key=value pair a line.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "options.hpp"
#include "proc_stats.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::string path = "/small.txt";
    std::size_t connections = 10000;
    std::size_t concurrency = 100;
    int pid = 0;
    std::size_t samples = 20;
    int settleMs = 1000;
    unsigned timeLimitS = 180;
    int burstWaitS = 0;
    int holdS = 0;
    int atOnceMs = 300;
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
        } else if (key == "--connections") {
            o.connections = std::stoul(value);
        } else if (key == "--concurrency") {
            o.concurrency = std::stoul(value);
        } else if (key == "--pid") {
            o.pid = std::stoi(value);
        } else if (key == "--samples") {
            o.samples = std::stoul(value);
        } else if (key == "--settle-ms") {
            o.settleMs = std::stoi(value);
        } else if (key == "--burst-wait-s") {
            o.burstWaitS = std::stoi(value);
        } else if (key == "--at-once-ms") {
            o.atOnceMs = std::stoi(value);
        } else if (key == "--hold-s") {
            o.holdS = std::stoi(value);
        } else if (key == "--time-limit-s") {
            o.timeLimitS = static_cast<unsigned>(std::stoul(value));
        } else {
            return false;
        }
        return true;
    });
    if (o.port == 0 || o.concurrency == 0) {
        std::fprintf(stderr, "usage: bench_idle_hold --port P [options]\n");
        std::exit(2);
    }
    return o;
}

// One request and its whole answer; true when it was a 200 that leaves the
// connection ready for another.
asio::awaitable<bool> exchange(tcp::socket& socket, const std::string& request)
{
    error_code ec;
    co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return false;
    }
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    co_await beast::http::async_read(socket, buffer, response, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec && response.result_int() == 200 && response.keep_alive() && buffer.size() == 0;
}

asio::awaitable<void> openHeld(const tcp::endpoint& server, const std::string& request, std::size_t& next,
                               std::size_t total, std::vector<tcp::socket>& held, std::size_t& failed)
{
    const auto executor = co_await asio::this_coro::executor;
    while (next < total) {
        ++next;
        tcp::socket socket(executor);
        error_code ec;
        co_await socket.async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec && co_await exchange(socket, request)) {
            held.push_back(std::move(socket));
        } else {
            ++failed;
        }
    }
}

// Milliseconds for connect, request and answer on a new connection; empty on failure.
asio::awaitable<std::optional<double>> freshRequest(const tcp::endpoint& server, const std::string& request)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    const auto start = Clock::now();
    error_code ec;
    co_await socket.async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !co_await exchange(socket, request)) {
        co_return std::nullopt;
    }
    co_return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool stillOpen(tcp::socket& socket)
{
    char byte;
    const auto received = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void printMemory(const char* when, const bench::Memory& m)
{
    std::printf("rss_%s_kb=%lld\npss_%s_kb=%lld\nprivate_dirty_%s_kb=%lld\n", when, static_cast<long long>(m.rssKb),
                when, static_cast<long long>(m.pssKb), when, static_cast<long long>(m.privateDirtyKb));
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char* argv[])
{
    const Options o = parse(argc, argv);
    // A stuck server must not hold the benchmark: the default action ends the process.
    ::alarm(o.timeLimitS);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    const tcp::endpoint server(asio::ip::make_address(o.host), o.port);
    const std::string request =
        "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) + "\r\n\r\n";
    asio::io_context io;
    const auto settle = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(o.settleMs)); };
    const auto serverMemory = [&] { return bench::memory(o.pid ? bench::processTree(o.pid) : std::vector<int>{}); };

    // Warms the server up (its pools, buffers and allocator) before the baseline.
    std::vector<double> warmUp;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 50; ++i) {
                auto ms = co_await freshRequest(server, request);
                if (ms) {
                    warmUp.push_back(*ms);
                }
            }
        },
        asio::detached);
    io.run();
    if (warmUp.empty()) {
        std::fprintf(stderr, "bench_idle_hold: the server at %s:%u does not answer 200\n", o.host.c_str(), o.port);
        return 1;
    }
    settle();
    const auto before = serverMemory();

    std::vector<tcp::socket> held;
    held.reserve(o.connections);
    std::size_t next = 0;
    std::size_t failed = 0;
    const auto openStart = Clock::now();
    io.restart();
    for (std::size_t i = 0; i < o.concurrency; ++i) {
        asio::co_spawn(io, openHeld(server, request, next, o.connections, held, failed), asio::detached);
    }
    io.run();
    const auto opened = Clock::now();
    const double openSeconds = std::chrono::duration<double>(opened - openStart).count();
    std::this_thread::sleep_until(opened + std::chrono::milliseconds(o.atOnceMs));
    const auto atOnce = serverMemory();
    std::this_thread::sleep_until(opened + std::chrono::milliseconds(std::max(o.settleMs, o.atOnceMs)));
    const auto after = serverMemory();
    std::this_thread::sleep_for(std::chrono::seconds(o.holdS));

    std::vector<double> latencies;
    io.restart();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < o.samples; ++i) {
                auto ms = co_await freshRequest(server, request);
                if (ms) {
                    latencies.push_back(*ms);
                }
            }
        },
        asio::detached);
    io.run();
    const auto open = std::count_if(held.begin(), held.end(), [](tcp::socket& s) { return stillOpen(s); });

    std::printf("held=%zu\nfailed=%zu\nstill_open=%zu\nopen_seconds=%.3f\n", held.size(), failed,
                static_cast<std::size_t>(open), openSeconds);
    printMemory("before", before);
    printMemory("after", after);
    const double perConnection = held.empty() ? 0 : 1024.0 / static_cast<double>(held.size());
    std::printf("pss_per_connection_bytes=%.0f\n", static_cast<double>(after.pssKb - before.pssKb) * perConnection);
    std::printf("private_dirty_per_connection_bytes=%.0f\n",
                static_cast<double>(after.privateDirtyKb - before.privateDirtyKb) * perConnection);
    std::printf("rss_per_connection_bytes=%.0f\n", static_cast<double>(after.rssKb - before.rssKb) * perConnection);
    printMemory("at_once", atOnce);
    std::printf("rss_at_once_per_connection_bytes=%.0f\n",
                static_cast<double>(atOnce.rssKb - before.rssKb) * perConnection);
    std::printf("fresh_samples=%zu\nfresh_latency_median_ms=%.3f\nfresh_latency_p90_ms=%.3f\n", latencies.size(),
                percentile(latencies, 0.5), percentile(latencies, 0.9));
    std::printf("warm_up_latency_median_ms=%.3f\n", percentile(warmUp, 0.5));

    if (o.burstWaitS > 0) {
        std::size_t answered = 0;
        io.restart();
        for (auto& socket : held) {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    if (co_await exchange(socket, request)) {
                        ++answered;
                    }
                },
                asio::detached);
        }
        io.run();
        for (auto& socket : held) {
            socket.close();
        }
        const auto closed = Clock::now();
        std::this_thread::sleep_until(closed + std::chrono::milliseconds(o.atOnceMs));
        const auto atOnceAfterBurst = serverMemory();
        std::this_thread::sleep_until(closed + std::chrono::seconds(o.burstWaitS));
        const auto afterBurst = serverMemory();
        std::printf("burst_answered=%zu\n", answered);
        printMemory("after_burst", afterBurst);
        printMemory("at_once_after_burst", atOnceAfterBurst);
        std::printf(
            "burst_rss_ratio_at_once=%.3f\n",
            before.rssKb ? static_cast<double>(atOnceAfterBurst.rssKb) / static_cast<double>(before.rssKb) : 0.0);
        std::printf("burst_rss_ratio=%.3f\n",
                    before.rssKb ? static_cast<double>(afterBurst.rssKb) / static_cast<double>(before.rssKb) : 0.0);
    }
    std::fflush(stdout);
    return 0;
}
