// The relay against whatever a backend answers: the fuzz input's first byte
// picks the client's request, the rest is what the backend sends back, after
// which it closes. The client must receive well-formed answers, the last of
// which may be cut short by a closed connection, and nothing else; no
// exception may escape a phase of the relay, even one that is caught and
// reported further up; the sanitizers watch for everything worse.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client/transport.hpp"
#include "gateway/reverse_proxy.hpp"
#include "runtime/unexpected_failure.hpp"
#include "server/router.hpp"
#include "support/loopback_session.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace bootgate;

constexpr std::string_view requests[] = {
    "GET /a HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n",
    "POST /a HTTP/1.1\r\nHost: f\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc",
    "POST /a HTTP/1.1\r\nHost: f\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    "GET /a HTTP/1.1\r\nHost: f\r\nConnection: close\r\nAccept-Encoding: gzip\r\n\r\n",
    "GET /ws HTTP/1.1\r\nHost: f\r\nConnection: Upgrade, close\r\nUpgrade: websocket\r\n\r\n",
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "relay: %s\n", what);
    std::abort();
}

// After a switch, what follows the 101 is the tunnel's, not an answer.
std::string_view answersOnly(std::string_view received)
{
    for (std::size_t head = 0; head < received.size();) {
        const std::size_t end = received.find("\r\n\r\n", head);
        if (end == std::string_view::npos) {
            break;
        }
        if (received.substr(head).starts_with("HTTP/1.1 101 ")) {
            return received.substr(0, end + 4);
        }
        if (!received.substr(head).starts_with("HTTP/1.1 1")) {
            break;
        }
        head = end + 4;
    }
    return received;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    using namespace asio::experimental::awaitable_operators;
    if (size == 0) {
        return 0;
    }
    const std::string_view request = requests[bytes[0] % std::size(requests)];
    const std::string_view answer(reinterpret_cast<const char*>(bytes) + 1, size - 1);

    asio::io_context io;
    tcp::acceptor backendAcceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::acceptor gatewayAcceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const gateway::BackendSettings backendAddress{"127.0.0.1", std::to_string(backendAcceptor.local_endpoint().port())};
    client::HttpTransport transport;
    auto router = std::make_shared<server::Router>();
    router->handleOthers([&](server::ResponseWriter& w, server::Request& r) {
        return gateway::proxyRequest(w, r, transport, backendAddress);
    });

    // Answers once the request's head is in, then closes.
    auto backend = [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await backendAcceptor.async_accept(asio::use_awaitable);
        std::string received;
        char piece[4096];
        error_code ec;
        while (received.find("\r\n\r\n") == std::string::npos && !ec) {
            received.append(piece, co_await socket.async_read_some(asio::buffer(piece),
                                                                   asio::redirect_error(asio::use_awaitable, ec)));
        }
        co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
        socket.shutdown(tcp::socket::shutdown_send, ec);
        while (!ec) {
            co_await socket.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
        }
    };

    tcp::socket client(io);
    std::string received;
    bool done = false;
    auto converse = [&]() -> asio::awaitable<void> {
        tcp::socket server(io);
        co_await (gatewayAcceptor.async_accept(server, asio::use_awaitable) &&
                  client.async_connect(gatewayAcceptor.local_endpoint(), asio::use_awaitable));
        server::serveConnection(std::move(server), router, fuzz::fuzzSettings);
        error_code ec;
        co_await asio::async_write(client, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
        char piece[4096];
        while (!ec) {
            received.append(piece, co_await client.async_read_some(asio::buffer(piece),
                                                                   asio::redirect_error(asio::use_awaitable, ec)));
        }
        done = true;
        // The transport's idle sweep would keep the loop running.
        io.stop();
    };
    asio::co_spawn(io, backend(), asio::detached);
    asio::co_spawn(io, converse(), [](std::exception_ptr failure) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    });
    io.run_for(std::chrono::seconds(5));
    if (unexpectedFailureCount() != 0) {
        fail("an exception escaped the relay");
    }
    if (!done) {
        fail("the exchange did not end within 5 s of the backend's close");
    }
    fuzz::parseAnswers(answersOnly(received));

    // A reset leaves no TIME_WAIT socket behind for thousands of runs.
    error_code ignored;
    client.set_option(asio::socket_base::linger(true, 0), ignored);
    return 0;
}
