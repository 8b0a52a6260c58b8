// A scriptable HTTP backend on loopback, and a thread to run the code under test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace bootgate::test {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct ReceivedRequest {
    std::string raw;  // the bytes exactly as they came
    beast::http::request<beast::http::string_body> parsed;
};

// Listens on 127.0.0.1 at a free port and hands every accepted connection to `handler`, which
// scripts the backend's side; the connection is closed when the handler returns. Runs its own
// io_context on its own thread: handlers run one at a time. Stops in its destructor, abandoning
// handlers that are still waiting.
class FixtureBackend {
public:
    using ConnectionHandler = std::function<asio::awaitable<void>(asio::ip::tcp::socket&)>;

    explicit FixtureBackend(ConnectionHandler handler);
    ~FixtureBackend();
    FixtureBackend(const FixtureBackend&) = delete;
    FixtureBackend& operator=(const FixtureBackend&) = delete;

    // Stops serving and joins its thread, so that no handler runs any more
    // (handlers may reach the object that owns this backend).
    void stop();

    std::string host() const { return "127.0.0.1"; }
    std::string port() const;
    // "http://127.0.0.1:<port>"
    std::string origin() const;

    std::size_t connectionsAccepted() const { return accepted_; }
    // The count once it has reached `expected`, or after a few seconds: a
    // client's connect can complete before the backend's thread accepts it.
    std::size_t connectionsAcceptedOnceAt(std::size_t expected) const;
    // Every request read through readRequest so far, in order.
    std::vector<ReceivedRequest> requests() const;

    // Reads the next request on `socket` (`buffer` keeps bytes read past it for the next call)
    // and records it. Empty when the client closed first or sent something unparsable.
    asio::awaitable<std::optional<ReceivedRequest>> readRequest(asio::ip::tcp::socket& socket,
                                                                beast::flat_buffer& buffer);

private:
    asio::awaitable<void> accept();
    asio::awaitable<void> serve(asio::ip::tcp::socket socket);

    ConnectionHandler handler_;
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    std::atomic<std::size_t> accepted_{0};
    asio::io_context ioContext_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

// Writes `bytes` as they are; returns the error, if any.
asio::awaitable<boost::system::error_code> writeRaw(asio::ip::tcp::socket& socket, std::string_view bytes);

// Reads and drops whatever comes until the peer closes the connection.
asio::awaitable<void> readUntilClosed(asio::ip::tcp::socket& socket);

// An io_context running on threads of its own, for the code under test. Stops and joins in its
// destructor without waiting for pending work.
class IoThreads {
public:
    explicit IoThreads(std::size_t threads = 1);
    ~IoThreads();
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    asio::io_context& context() { return ioContext_; }

    // Runs `task` on a strand of its own and returns its result. Throws when it takes longer than
    // `limit`, after stopping every thread so that the task can no longer touch the caller's data.
    template <typename T>
    T run(asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        if constexpr (std::is_void_v<T>) {
            waitFor(asio::co_spawn(asio::make_strand(ioContext_), std::move(task), asio::use_future), limit).get();
        } else {
            // A future needs a default-constructible value; sockets are not.
            auto optional = [](asio::awaitable<T> task) -> asio::awaitable<std::optional<T>> {
                co_return co_await std::move(task);
            };
            auto result = asio::co_spawn(asio::make_strand(ioContext_), optional(std::move(task)), asio::use_future);
            return std::move(*waitFor(std::move(result), limit).get());
        }
    }

private:
    template <typename Future>
    Future waitFor(Future result, std::chrono::milliseconds limit)
    {
        if (result.wait_for(limit) != std::future_status::ready) {
            stop();
            throw std::runtime_error("the task did not finish in time");
        }
        return result;
    }

    void stop();

    asio::io_context ioContext_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace bootgate::test
