// The flood benchmark's clients, all on loopback:
//   bench_flood_load --port P [--pollers 50] [--poll-ms 100] [--check-ms 50]
//                    [--stop-file PATH] [--seconds 600]
// Pollers fetch /api/script_output on keep-alive connections, each starting a
// request every poll-ms (or as soon as its previous answer is in) and reading
// the whole answer. One checker asks /api/check_backend on a fresh connection
// every check-ms, on a thread of its own so that the pollers' reading does not
// delay its measurements. Stops once stop-file exists or after the seconds.
// Prints "checks N failures F p50_ms A p99_ms B max_ms C" and
// "polls N poll_failures F poll_mib M".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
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
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "options.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

// Measures how long a small request takes while many clients keep reading whole answers from the
// same server. main starts the poll coroutines on one io_context and the single check coroutine on
// another, each run by one thread. poll reads through readAnswer and adds to the atomic totals;
// check times checkOnce and writes to main's vector and failure count without a lock, so main may
// read those two only after joining the check thread. The loops end through the shared stop flag,
// which they look at between exchanges, not during one.
struct Settings {
    unsigned short port = 0;
    int pollers = 50;
    std::chrono::milliseconds pollEvery{100};
    std::chrono::milliseconds checkEvery{50};
    std::string stopFile;
    std::chrono::seconds limit{600};
};

std::atomic<bool> stopping = false;
// Totals over all pollers. A failed connect adds to pollFailures but not to polls, and an answer
// that breaks off adds nothing to pollBytes.
std::atomic<std::uint64_t> polls = 0, pollFailures = 0, pollBytes = 0;

tcp::endpoint gateway(const Settings& settings)
{
    return {asio::ip::make_address("127.0.0.1"), settings.port};
}

// Reads one answer to the end, dropping its body; the body's size, or -1.
asio::awaitable<std::int64_t> readAnswer(tcp::socket& socket, boost::beast::flat_buffer& buffer)
{
    beast::http::response_parser<beast::http::buffer_body> parser;
    // Beast's default body limit would turn a very long answer into an error.
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    // Errors land in ec instead of being thrown; an exception here would end the calling poller
    // for good rather than make it reconnect.
    co_await beast::http::async_read_header(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || parser.get().result_int() != 200) {
        co_return -1;
    }
    std::int64_t size = 0;
    // All pollers run on one thread and so share this buffer. They may overwrite each other's
    // bytes because the content is never looked at, only counted.
    static thread_local char chunk[1 << 16];
    while (!parser.is_done()) {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        co_await beast::http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        // need_buffer just means that the chunk is full and the body goes on, so the loop hands
        // the same chunk over again.
        if (ec && ec != beast::http::error::need_buffer) {
            co_return -1;
        }
        // After a read, body().size holds the space left over. A body of 100000 bytes gives 65536
        // - 0, then 65536 - 31072 = 34464.
        size += static_cast<std::int64_t>(sizeof chunk - parser.get().body().size);
    }
    co_return size;
}

// The outer loop makes connections and the inner one reuses the current connection. Any failed
// exchange, a status other than 200 included, leaves the inner loop, which drops the socket with
// whatever is unread on it and connects anew.
asio::awaitable<void> poll(const Settings& settings)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    while (!stopping) {
        tcp::socket socket(executor);
        boost::system::error_code connectError;
        co_await socket.async_connect(gateway(settings), asio::redirect_error(asio::use_awaitable, connectError));
        // Lives as long as the connection, since a read may take in more bytes than the answer it
        // belongs to.
        boost::beast::flat_buffer buffer;
        while (!connectError && !stopping) {
            const auto started = Clock::now();
            const std::string request = "GET /api/script_output HTTP/1.1\r\nHost: bench\r\n\r\n";
            boost::system::error_code writeError;
            co_await asio::async_write(socket, asio::buffer(request),
                                       asio::redirect_error(asio::use_awaitable, writeError));
            const auto size = writeError ? -1 : co_await readAnswer(socket, buffer);
            ++polls;
            if (size < 0) {
                ++pollFailures;
                break;
            }
            pollBytes += static_cast<std::uint64_t>(size);
            // Counted from the start of the request: at 100 ms, an answer that took 30 ms is
            // followed by a 70 ms wait, and one that took 130 ms by none, as the time has already
            // passed.
            timer.expires_at(started + settings.pollEvery);
            boost::system::error_code ignored;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        if (connectError) {
            ++pollFailures;
            // Without this pause a refused connect would be retried in a tight loop.
            timer.expires_after(settings.pollEvery);
            boost::system::error_code ignored;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }
}

// One check on a fresh connection, given ten seconds; its time, or -1.
asio::awaitable<double> checkOnce(const Settings& settings)
{
    auto executor = co_await asio::this_coro::executor;
    const auto started = Clock::now();
    tcp::socket socket(executor);
    auto exchange = [&]() -> asio::awaitable<bool> {
        boost::system::error_code ec;
        co_await socket.async_connect(gateway(settings), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return false;
        }
        const std::string request = "GET /api/check_backend HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return false;
        }
        boost::beast::flat_buffer buffer;
        beast::http::response<beast::http::string_body> response;
        co_await beast::http::async_read(socket, buffer, response, asio::redirect_error(asio::use_awaitable, ec));
        // Either verdict counts as a success, since the measure is whether and how fast the answer
        // comes. Any other body is a failure even with status 200.
        co_return !ec && response.result_int() == 200 && (response.body() == "true" || response.body() == "false");
    };
    asio::steady_timer limit(executor, std::chrono::seconds(10));
    boost::system::error_code limitError;
    // Whichever side ends first cancels the other, and the operator returns once both have ended,
    // so the references that exchange holds to the local socket stay valid. Index 0 is the
    // exchange, which may itself have returned false; index 1 is the time limit.
    auto outcome = co_await (exchange() || limit.async_wait(asio::redirect_error(asio::use_awaitable, limitError)));
    const bool ok = outcome.index() == 0 && std::get<0>(outcome);
    co_return ok ? std::chrono::duration<double, std::milli>(Clock::now() - started).count() : -1.0;
}

asio::awaitable<void> check(const Settings& settings, std::vector<double>& times, int& failures)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    while (!stopping) {
        const double ms = co_await checkOnce(settings);
        if (ms < 0) {
            ++failures;
        } else {
            times.push_back(ms);
        }
        // Advances by a fixed step, not from the end of the check. With 50 ms steps, a first check
        // of 180 ms leaves the times 50, 100 and 150 in the past, so the next checks follow
        // without a pause until the schedule is caught up.
        next += settings.checkEvery;
        timer.expires_at(next);
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

// Needs its values in ascending order and picks the nearest rank without interpolating: for 200
// values and 0.99, 0.99 * 199 + 0.5 = 197.51, so index 197. No values give 0.
double percentile(std::vector<double> sorted, double fraction)
{
    if (sorted.empty()) {
        return 0;
    }
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char* argv[])
{
    Settings settings;
    bench::parseOptions(argc, argv, [&](const std::string& key, const std::string& value) {
        if (key == "--port") {
            settings.port = static_cast<unsigned short>(std::stoi(value));
        } else if (key == "--pollers") {
            settings.pollers = std::stoi(value);
        } else if (key == "--poll-ms") {
            settings.pollEvery = std::chrono::milliseconds(std::stoi(value));
        } else if (key == "--check-ms") {
            settings.checkEvery = std::chrono::milliseconds(std::stoi(value));
        } else if (key == "--stop-file") {
            settings.stopFile = value;
        } else if (key == "--seconds") {
            settings.limit = std::chrono::seconds(std::stoi(value));
        } else {
            return false;
        }
        return true;
    });
    if (settings.port == 0) {
        std::fprintf(stderr, "usage: bench_flood_load --port P [options]\n");
        return 2;
    }

    // Declared after settings and so destroyed before it: pollers still suspended at the end hold
    // a reference to settings.
    asio::io_context pollIo, checkIo;
    for (int i = 0; i < settings.pollers; ++i) {
        asio::co_spawn(pollIo, poll(settings), asio::detached);
    }
    std::vector<double> times;
    int failures = 0;
    // Spawned before the threads start, because run() returns at once on a context that has no
    // work.
    asio::co_spawn(checkIo, check(settings, times, failures), asio::detached);
    std::thread pollThread([&] { pollIo.run(); });
    std::thread checkThread([&] { checkIo.run(); });

    const auto end = Clock::now() + settings.limit;
    while (Clock::now() < end && (settings.stopFile.empty() || !std::filesystem::exists(settings.stopFile))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The second that follows lets pollers that are resting or nearly done leave their loops by
    // themselves.
    stopping = true;
    // Pollers in the middle of a long answer are not waited for.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    pollIo.stop();
    // checkIo is not stopped: its run() returns when check does, after the current check and its
    // wait. From then on times and failures belong to this thread alone.
    checkThread.join();
    pollThread.join();

    std::sort(times.begin(), times.end());
    // Failed checks count in the total but have no time, so the percentiles and the maximum cover
    // the successful ones.
    std::printf("checks %zu failures %d p50_ms %.1f p99_ms %.1f max_ms %.1f\n", times.size() + failures, failures,
                percentile(times, 0.5), percentile(times, 0.99), times.empty() ? 0.0 : times.back());
    std::printf("polls %llu poll_failures %llu poll_mib %.0f\n", static_cast<unsigned long long>(polls.load()),
                static_cast<unsigned long long>(pollFailures.load()),
                static_cast<double>(pollBytes.load()) / (1 << 20));
    return 0;
}
