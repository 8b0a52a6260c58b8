// The client side of HTTP shared by the backend probe and the relay: connections to backends,
// kept alive and pooled, proxies for other hosts, and TLS.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "client/clean_connection.hpp"
#include "client/forward_proxy_environment.hpp"
#include "client/name_lookup.hpp"
#include "client/outbound_connection.hpp"
#include "runtime/deadline.hpp"

namespace boost::asio::ssl {
class context;
}

namespace bootgate::client {

struct TransportSettings {
    Clock::duration connectTimeLimit = std::chrono::seconds(30);
    // Idle time before the first keep-alive probe, and time between probes.
    std::chrono::seconds keepAliveInterval{30};
    std::size_t maxIdleConnections = 100;
    std::size_t maxIdleConnectionsPerHost = 2;
    Clock::duration idleTimeout = std::chrono::seconds(90);
    ProxySettings proxy;
    // PEM certificates trusted for HTTPS besides the system's store.
    std::string extraTrustedCertificates;
    // How host names (not IP addresses) are looked up, and how many look-ups may run at once, each
    // on a thread of its own.
    BlockingNameLookup nameLookup = systemNameLookup;
    std::size_t maxConcurrentNameLookups = 32;
};

class IdlePool;
struct TlsConnection;
class HttpTransport;

// Carries a connection from one exchange to the next one of the same task: the backend probe's
// connection to the request relayed right after it. Without it the connection would go back to
// the idle pool and be taken out again a moment later; with only two idle connections allowed per
// host, other tasks fill the pool in between, so it would often be closed as one too many and a
// new one made at once. It holds only what HttpTransport::release confirmed clean, and only until
// the task's next exchange: that one takes it in the same run of the loop, with nothing awaited in
// between (CleanConnection::reuseAtOnce; see client/clean_connection.hpp), when it goes to the same
// host and port; an exchange with any other first lets it go to the idle pool (letGo), as does
// the end of the task, and it is looked at again when taken from there. Used by one task at a
// time.
class ConnectionHandOver {
public:
    explicit ConnectionHandOver(HttpTransport& transport);
    ~ConnectionHandOver();
    ConnectionHandOver(const ConnectionHandOver&) = delete;
    ConnectionHandOver& operator=(const ConnectionHandOver&) = delete;

    // Puts what it holds into the idle pool, where it is looked at again when taken: for a task
    // that awaits something else (another host's exchange) before its next exchange with this one.
    void letGo();

private:
    friend class HttpTransport;
    HttpTransport& transport_;
    std::optional<CleanConnection> kept_;
};

// One per process. Thread-safe: coroutines on any number of event loops may use it at once. A
// connection's socket lives on the event loop of the coroutine that opened it, and the idle pool
// hands it back only to coroutines on that same loop, so its I/O never crosses threads. Each
// coroutine awaiting the transport must run on an executor that runs one handler at a time (a
// strand or a single thread). Destroy it before the event loops it served.
class HttpTransport {
public:
    explicit HttpTransport(TransportSettings settings = {});
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // A connection to host:port held by `handOver`, else an idle pooled one, else one handed on by
    // another request of this loop meanwhile, each only when still clean; else a new one.
    // Connecting gives up after the connect time limit or at `deadline`, whichever comes first; on
    // failure the error is set and the socket closed.
    boost::asio::awaitable<std::tuple<boost::system::error_code, OutboundConnection>> connect(
        std::string_view host, std::string_view port, Clock::time_point deadline = Clock::time_point::max(),
        ConnectionHandOver* handOver = nullptr);

    // A new connection to host:port, as connect makes one when none is idle.
    boost::asio::awaitable<std::tuple<boost::system::error_code, OutboundConnection>> connectNew(
        std::string_view host, std::string_view port, Clock::time_point deadline = Clock::time_point::max());

    // The one way a connection goes on to another exchange, after one that ended as `end` says:
    // unless confirmed clean (CleanConnection::confirm), it is closed. A clean one is kept by
    // `handOver` when that holds none yet; otherwise pooled, or closed when over the idle limits.
    void release(OutboundConnection&& connection, ExchangeEnd end, ConnectionHandOver* handOver = nullptr);

    // Where a request to scheme://host:port goes (see routeFor); empty when it cannot go anywhere.
    std::optional<Route> route(std::string_view scheme, std::string_view host, std::string_view port) const;

    // A TLS connection to host:port, through a proxy's CONNECT when one applies, with the peer's
    // certificate checked against the trusted ones and against `host`. Not pooled.
    boost::asio::awaitable<std::tuple<boost::system::error_code, std::unique_ptr<TlsConnection>>> connectTls(
        std::string_view host, std::string_view port, Clock::time_point deadline);

private:
    friend class ConnectionHandOver;  // puts what it still holds at its end into the pool

    const TransportSettings settings_;
    std::shared_ptr<IdlePool> idlePool_;
    std::unique_ptr<boost::asio::ssl::context> tlsContext_;
    std::unique_ptr<NameLookup> nameLookup_;
};

}  // namespace bootgate::client
