#include "client/transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/idle_pool.hpp"
#include "client/tls_connection.hpp"
#include "runtime/nothrow_awaitable.hpp"

namespace bootgate::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// IP addresses need no look-up, which spares the backend's every connection a trip to a look-up
// thread.
asio::awaitable<std::tuple<error_code, std::vector<tcp::endpoint>>> endpointsOf(NameLookup& nameLookup,
                                                                                const std::string& host,
                                                                                const std::string& port,
                                                                                Clock::time_point deadline)
{
    unsigned short portNumber = 0;
    const auto [end, parseError] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    error_code notAnAddress;
    const auto address = asio::ip::make_address(withoutBrackets(host), notAnAddress);
    if (!notAnAddress && parseError == std::errc() && end == port.data() + port.size()) {
        co_return std::tuple(error_code{}, std::vector<tcp::endpoint>{{address, portNumber}});
    }
    co_return co_await nameLookup.resolve(host, port, deadline);
}

error_code lastSystemError()
{
    return {errno, boost::system::system_category()};
}

// A connect with as few system calls as the kernel allows: socket(2) makes
// the socket non-blocking and close-on-exec itself, and a connect that the
// kernel decides at once, as it does on loopback, is known without a trip
// through the event loop: a refusal from the socket's pending error, a
// connection from its peer's address. Asio's own connect registers the
// socket and waits for the loop even then, which doubles the calls of a
// probe that finds the backend down. Returns true when the outcome is known;
// otherwise `socket` holds the pending connection.
bool startConnect(tcp::socket& socket, const tcp::endpoint& endpoint, error_code& ec)
{
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        ec = lastSystemError();
        return true;
    }
    bool decided = true;
    ec = {};
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
        if (errno != EINPROGRESS) {
            ec = lastSystemError();
        } else {
            int status = 0;
            socklen_t size = sizeof status;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &size) != 0) {
                ec = lastSystemError();
            } else if (status != 0) {
                ec = {status, boost::system::system_category()};
            } else {
                sockaddr_storage peer{};
                socklen_t peerSize = sizeof peer;
                decided = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0;
            }
        }
    }
    if (ec) {
        ::close(fd);
        return true;
    }
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
    }
    return decided || ec;
}

asio::awaitable<error_code> finishConnect(tcp::socket& socket)
{
    const auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, nothrowAwaitable);
    if (ec) {
        co_return ec;
    }
    int status = 0;
    socklen_t size = sizeof status;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &status, &size) != 0) {
        co_return lastSystemError();
    }
    co_return error_code{status, boost::system::system_category()};
}

asio::awaitable<error_code> connectToFirstAnswering(tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints,
                                                    Clock::time_point deadline)
{
    error_code ec = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
        error_code ignored;
        socket.close(ignored);
        if (startConnect(socket, endpoint, ec)) {
            if (!ec) {
                co_return ec;
            }
            continue;
        }
        const auto finished = co_await beforeDeadline(finishConnect(socket), socket, deadline);
        if (!finished) {
            co_return asio::error::timed_out;
        }
        if (!*finished) {
            co_return *finished;
        }
        ec = *finished;
    }
    co_return ec;
}

void setOption(tcp::socket& socket, int level, int name, int value)
{
    ::setsockopt(socket.native_handle(), level, name, &value, sizeof value);
}

void tune(tcp::socket& socket, std::chrono::seconds keepAliveInterval)
{
    setOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
    setOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
    setOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(keepAliveInterval.count()));
    setOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(keepAliveInterval.count()));
}

// One turn of the loop for an enlisted `waiter`, withdrawn however it ends (cancellation included).
asio::awaitable<void> oneTurnWaiting(IdlePool& pool, IdlePool::Waiter& waiter, const asio::any_io_executor& executor)
{
    struct Withdrawn {
        IdlePool& pool;
        IdlePool::Waiter& waiter;
        const asio::execution_context& loop;
        ~Withdrawn() { pool.withdraw(waiter, loop); }
    } withdrawn{pool, waiter, asio::query(executor, asio::execution::context)};
    co_await asio::post(executor, nothrowAwaitable);
}

}  // namespace

HttpTransport::HttpTransport(TransportSettings settings)
    : settings_(std::move(settings)),
      idlePool_(std::make_shared<IdlePool>(
          IdleLimits{settings_.maxIdleConnections, settings_.maxIdleConnectionsPerHost, settings_.idleTimeout})),
      tlsContext_(makeTlsClientContext(settings_.extraTrustedCertificates)),
      nameLookup_(std::make_unique<NameLookup>(settings_.nameLookup, settings_.maxConcurrentNameLookups))
{
}

HttpTransport::~HttpTransport()
{
    idlePool_->closeAll();
}

ConnectionHandOver::ConnectionHandOver(HttpTransport& transport) : transport_(transport)
{
}

ConnectionHandOver::~ConnectionHandOver()
{
    letGo();
}

void ConnectionHandOver::letGo()
{
    if (kept_) {
        transport_.idlePool_->put(std::move(*kept_));
        kept_.reset();
    }
}

asio::awaitable<std::tuple<error_code, OutboundConnection>> HttpTransport::connect(std::string_view host,
                                                                                   std::string_view port,
                                                                                   Clock::time_point deadline,
                                                                                   ConnectionHandOver* handOver)
{
    std::string key;
    key.reserve(host.size() + 1 + port.size());
    key.append(host).append(1, ':').append(port);
    if (handOver && handOver->kept_ && handOver->kept_->key() == key) {
        // Confirmed clean by the exchange just before, in this same run of
        // the loop. A backend that closes after every answer without saying
        // so fails the exchange as a reused connection does, and mayResend
        // decides.
        OutboundConnection kept = std::move(*handOver->kept_).reuseAtOnce();
        handOver->kept_.reset();
        co_return std::tuple(error_code{}, std::move(kept));
    }
    if (handOver) {
        handOver->letGo();  // this exchange goes elsewhere, and may wait
    }
    const auto executor = co_await asio::this_coro::executor;
    const auto& loop = asio::query(executor, asio::execution::context);
    if (auto idle = idlePool_->take(key, loop)) {
        co_return std::tuple(error_code{}, std::move(*idle));
    }
    // None idle, but other requests of this loop use connections to the same backend: one more
    // turn of the loop, in which a connection that one of them puts back comes here instead of
    // being shelved or, past the idle limits, closed. A new connection costs several system calls
    // now and a close later.
    IdlePool::Waiter waiter{key, std::nullopt};
    if (idlePool_->enlist(waiter, executor, std::chrono::seconds(1))) {
        co_await oneTurnWaiting(*idlePool_, waiter, executor);
    }
    if (waiter.handed) {
        if (auto handed = std::move(*waiter.handed).reuse()) {
            co_return std::tuple(error_code{}, std::move(*handed));
        }
    }
    co_return co_await connectNew(host, port, deadline);
}

asio::awaitable<std::tuple<error_code, OutboundConnection>> HttpTransport::connectNew(std::string_view host,
                                                                                      std::string_view port,
                                                                                      Clock::time_point deadline)
{
    const std::string hostName(host);
    const std::string portName(port);
    // On the caller's event loop, which serves everything else the caller does.
    const auto executor = co_await asio::this_coro::executor;
    OutboundConnection connection{tcp::socket(executor), {}, false, hostName + ':' + portName};
    const auto connectDeadline =
        deadline - Clock::now() > settings_.connectTimeLimit ? Clock::now() + settings_.connectTimeLimit : deadline;
    auto [ec, endpoints] = co_await endpointsOf(*nameLookup_, hostName, portName, connectDeadline);
    if (!ec) {
        ec = co_await connectToFirstAnswering(connection.socket, endpoints, connectDeadline);
    }
    if (ec) {
        error_code ignored;
        connection.socket.close(ignored);
    } else {
        tune(connection.socket, settings_.keepAliveInterval);
    }
    co_return std::tuple(ec, std::move(connection));
}

void HttpTransport::release(OutboundConnection&& connection, ExchangeEnd end, ConnectionHandOver* handOver)
{
    auto clean = CleanConnection::confirm(std::move(connection), end);
    if (!clean) {
        return;
    }
    if (handOver && !handOver->kept_) {
        handOver->kept_.emplace(std::move(*clean));
        return;
    }
    idlePool_->put(std::move(*clean));
}

std::optional<Route> HttpTransport::route(std::string_view scheme, std::string_view host, std::string_view port) const
{
    return routeFor(settings_.proxy, scheme, host, port);
}

}  // namespace bootgate::client
