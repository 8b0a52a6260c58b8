/*
 * Runs a scripted server on a loopback port and keeps the requests it has read, and provides
 * io_context threads for other tests. One thread accepts connections and starts a coroutine for
 * each, which hands the socket to the test's handler. A handler may call readRequest, which
 * records the request under the mutex for the test's thread to copy out.
 */
#include "support/fixture_backend.hpp"

#include <boost/beast/http/parser.hpp>

namespace bootgate::test {

using asio::ip::tcp;
using boost::system::error_code;

// Port 0 lets the system pick a free one, which port() reports. The accept loop is spawned before
// the thread starts, so that run() finds work and does not return at once.
FixtureBackend::FixtureBackend(ConnectionHandler handler)
    : handler_(std::move(handler)), acceptor_(ioContext_, tcp::endpoint(asio::ip::address_v4::loopback(), 0))
{
    asio::co_spawn(ioContext_, accept(), asio::detached);
    thread_ = std::thread([this] { ioContext_.run(); });
}

FixtureBackend::~FixtureBackend()
{
    stop();
}

void FixtureBackend::stop()
{
    ioContext_.stop();
    // A second call, such as the destructor's after an explicit stop, finds nothing left to join.
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string FixtureBackend::port() const
{
    return std::to_string(acceptor_.local_endpoint().port());
}

std::string FixtureBackend::origin() const
{
    return "http://" + host() + ':' + port();
}

std::size_t FixtureBackend::connectionsAcceptedOnceAt(std::size_t expected) const
{
    // On a timeout the count is returned as it stands, so the caller's comparison shows the
    // shortfall instead of the test hanging.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (accepted_ < expected && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // looks again until the accept comes
    }
    return accepted_;
}

std::vector<ReceivedRequest> FixtureBackend::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

asio::awaitable<void> FixtureBackend::accept()
{
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return;
        }
        ++accepted_;
        asio::co_spawn(ioContext_, serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> FixtureBackend::serve(tcp::socket socket)
{
    // The socket belongs to this coroutine's frame, which outlives the handler's use of it; it
    // closes when the handler is done, unless moved away.
    co_await handler_(socket);
}

asio::awaitable<std::optional<ReceivedRequest>> FixtureBackend::readRequest(tcp::socket& socket,
                                                                            beast::flat_buffer& buffer)
{
    beast::http::request_parser<beast::http::string_body> parser;
    // Eager parsing lets one put() go on from the header into the body.
    parser.eager(true);
    parser.body_limit(boost::none);
    std::string raw;
    while (!parser.is_done()) {
        // The buffer may hold bytes from an earlier call. What follows the end of this request
        // stays in it, so a connection's calls must share one buffer.
        if (buffer.size() != 0) {
            error_code ec;
            const auto used = parser.put(buffer.data(), ec);
            raw.append(static_cast<const char*>(buffer.data().data()), used);
            buffer.consume(used);
            // need_more only means that the message is incomplete so far; other errors give up on
            // the request.
            if (ec && ec != beast::http::error::need_more) {
                co_return std::nullopt;
            }
            // Progress leads back to the is_done() check before any read, since waiting for more
            // after a complete request could block.
            if (used != 0) {
                continue;
            }
        }
        boost::system::error_code ec;
        const std::size_t received =
            co_await socket.async_read_some(buffer.prepare(64 * 1024), asio::redirect_error(asio::use_awaitable, ec));
        // A peer that closes between requests ends up here as well, so an empty result is also the
        // normal end of a connection.
        if (ec) {
            co_return std::nullopt;
        }
        buffer.commit(received);
    }
    ReceivedRequest request{std::move(raw), parser.release()};
    // Taken after the last co_await, so the mutex is never held while the coroutine is suspended.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    co_return request;
}

asio::awaitable<error_code> writeRaw(tcp::socket& socket, std::string_view bytes)
{
    error_code ec;
    co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

asio::awaitable<void> readUntilClosed(tcp::socket& socket)
{
    std::vector<char> scratch(4096);
    for (;;) {
        boost::system::error_code ec;
        co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return;
        }
    }
}

// The work guard keeps run() from returning while the context is idle, so the threads wait for
// whatever is posted later.
IoThreads::IoThreads(std::size_t threads) : work_(ioContext_.get_executor())
{
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { ioContext_.run(); });
    }
}

IoThreads::~IoThreads()
{
    stop();
}

void IoThreads::stop()
{
    work_.reset();
    // Stopping drops what is still pending rather than waiting for it. The joins below mean that
    // this must not be called from one of these threads.
    ioContext_.stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

}  // namespace bootgate::test
