// Host-name look-ups that run side by side, each bounded by its caller's deadline.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/deadline.hpp"

namespace bootgate::client {

// Looks host:port up, blocking the calling thread; sets `ec` on failure. It runs on a look-up
// thread and may still be running after the NameLookup that called it is gone, so it must own
// whatever it uses.
using BlockingNameLookup = std::function<std::vector<boost::asio::ip::tcp::endpoint>(
    const std::string& host, const std::string& port, boost::system::error_code& ec)>;

// The system's resolver (getaddrinfo, so /etc/hosts and DNS as the system is set up).
std::vector<boost::asio::ip::tcp::endpoint> systemNameLookup(const std::string& host, const std::string& port,
                                                             boost::system::error_code& ec);

// Runs each look-up on a thread of its own, so that a slow answer delays no other. Asio's resolver
// runs all the look-ups of an io_context one after the other on a single thread, where they queue
// behind a slow name server and miss their deadlines. Threads start as look-ups arrive, up to
// `maxThreads` (only beyond that does a look-up wait for another to end), and end after a while
// without work. Thread-safe. Destroy it before the execution contexts of the coroutines that await
// it.
class NameLookup {
public:
    explicit NameLookup(BlockingNameLookup lookup = systemNameLookup, std::size_t maxThreads = 32);
    // Never waits: look-ups still running end on their own, and their results are dropped.
    ~NameLookup();
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    // The endpoints of host:port, or the error; gives up at `deadline` with asio::error::timed_out.
    // Must be awaited on an executor that runs one handler at a time (a strand or a single thread).
    boost::asio::awaitable<std::tuple<boost::system::error_code, std::vector<boost::asio::ip::tcp::endpoint>>> resolve(
        std::string host, std::string port, Clock::time_point deadline);

private:
    struct Request;
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace bootgate::client
