// The transport, driven through the GET that follows redirects, as the backend check uses it.
#include "client/transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "client/redirected_get.hpp"
#include "client/transport_steps.hpp"
#include "support/fd_capture.hpp"
#include "support/fixture_backend.hpp"
#include "support/wait.hpp"

namespace bootgate::client {
namespace {

using namespace bootgate::test;
using namespace std::chrono_literals;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto timeLimit = 500ms;
constexpr std::string_view userAgent = "bootgate-test";

// Whether a GET of the backend's root, redirects followed, ends in 200 within `limit`.
asio::awaitable<bool> getsOk(HttpTransport& transport, const FixtureBackend& backend,
                             std::chrono::milliseconds limit = timeLimit)
{
    GetOptions options;
    options.deadline = Clock::now() + limit;
    options.userAgent = userAgent;
    const auto [ec, status] = co_await getFollowingRedirects(transport, backend.origin() + "/", std::move(options));
    co_return !ec && status == 200;
}

asio::awaitable<void> answerEveryRequest(FixtureBackend& backend, tcp::socket& socket, std::string raw)
{
    beast::flat_buffer buffer;
    while (co_await backend.readRequest(socket, buffer)) {
        if (co_await writeRaw(socket, raw)) {
            co_return;
        }
    }
}

asio::awaitable<void> redirectEveryRequest(FixtureBackend& backend, tcp::socket& socket, std::string location)
{
    co_await answerEveryRequest(backend, socket,
                                "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
}

// Getting twice: the second GET reuses the first one's connection exactly when the first answer
// could be read to its end without waiting.
struct PoolingCase {
    std::string name;
    std::string answer;
    std::size_t connections;
};

void PrintTo(const PoolingCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class ConnectionPooling : public testing::TestWithParam<PoolingCase> {};

TEST_P(ConnectionPooling, KeepsAConnectionOnlyWhenItsAnswerEndedWithinWhatWasRead)
{
    FixtureBackend backend([&](tcp::socket& socket) { return answerEveryRequest(backend, socket, GetParam().answer); });
    IoThreads io;
    HttpTransport transport;

    EXPECT_TRUE(io.run(getsOk(transport, backend)));
    EXPECT_TRUE(io.run(getsOk(transport, backend)));
    EXPECT_EQ(backend.requests().size(), 2u);
    EXPECT_EQ(backend.connectionsAcceptedOnceAt(GetParam().connections), GetParam().connections);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ConnectionPooling,
    testing::Values(
        PoolingCase{"SmallBody", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nready", 1},
        PoolingCase{"ChunkedBody", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nready\r\n0\r\n\r\n", 1},
        PoolingCase{"BodyNotAllThere", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nready", 2},
        PoolingCase{"BodyUntilClose", "HTTP/1.1 200 OK\r\n\r\nready", 2},
        PoolingCase{"ConnectionClose", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 2},
        PoolingCase{"Http10", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 2}),
    [](const testing::TestParamInfo<PoolingCase>& info) { return info.param.name; });

// Whether the listener's queue of connections waiting to be accepted is full, so that the kernel
// drops further handshakes. On a listening socket, TCP_INFO gives the queue's length and limit.
bool acceptQueueIsFull(tcp::acceptor& acceptor)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
           info.tcpi_unacked > info.tcpi_sacked;
}

// A listener whose queue of unaccepted connections is full drops new ones'
// handshakes, so a connect to it stays pending: it must end at the deadline.
// A refused connect ends at once.
TEST(HttpTransport, EndsAPendingConnectAtTheDeadlineAndARefusedOneAtOnce)
{
    IoThreads io;
    HttpTransport transport;
    asio::io_context local;
    tcp::acceptor full(local, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    full.listen(1);
    const auto port = std::to_string(full.local_endpoint().port());
    std::vector<tcp::socket> queued;
    for (int i = 0; i < 8; ++i) {
        queued.emplace_back(local, tcp::v4());
        queued.back().non_blocking(true);
        const auto to = full.local_endpoint();
        ::connect(queued.back().native_handle(), to.data(), static_cast<socklen_t>(to.size()));
    }
    ASSERT_TRUE(waitFor([&] { return acceptQueueIsFull(full); }, 5s));

    const auto attempt = [&](std::string port, Clock::duration limit) {
        return io.run([&transport, port, limit]() -> asio::awaitable<error_code> {
            auto [ec, connection] = co_await transport.connectNew("127.0.0.1", port, Clock::now() + limit);
            co_return ec;
        }());
    };
    auto started = Clock::now();
    EXPECT_EQ(attempt(port, 300ms), asio::error::timed_out);
    EXPECT_GE(Clock::now() - started, 300ms);
    EXPECT_LT(Clock::now() - started, 3s);

    full.close();
    started = Clock::now();
    EXPECT_EQ(attempt(port, 2s), asio::error::connection_refused);
    EXPECT_LT(Clock::now() - started, 1s);
}

TEST(HttpTransport, KeepsAtMostTheIdleConnectionsEachHostMayHave)
{
    FixtureBackend backend(readUntilClosed);
    IoThreads io;
    HttpTransport transport;

    std::vector<OutboundConnection> connections;
    for (int i = 0; i < 3; ++i) {
        connections.push_back(io.run(openConnection(transport, backend)));
    }
    for (auto& connection : connections) {
        releaseOnLoop(io, transport, std::move(connection));
    }

    std::vector<bool> reused;
    for (int i = 0; i < 3; ++i) {
        reused.push_back(io.run(openConnection(transport, backend)).reused);
    }
    EXPECT_EQ(reused, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(backend.connectionsAcceptedOnceAt(4u), 4u);
}

// A connection put back while another request of the same loop waits for one
// goes straight to it, even when no connection may be idle at all: handed on,
// it is never idle. Without that the waiting request would dial a third.
TEST(HttpTransport, HandsAReleasedConnectionToARequestOfItsLoopThatWaits)
{
    FixtureBackend backend(readUntilClosed);
    IoThreads io;
    TransportSettings settings;
    settings.maxIdleConnections = 0;
    HttpTransport transport(settings);
    const auto waited = io.run(waitWhileHandedOn(
        transport, backend, [&](OutboundConnection held) { transport.release(std::move(held), exchangeEnded); }));
    EXPECT_TRUE(waited && waited->reused);
    EXPECT_EQ(backend.connectionsAcceptedOnceAt(2u), 2u);
}

// A pooled connection goes back only to a request on the event loop its socket
// is registered with, so that its I/O never hops threads; the limits count
// every loop's connections together.
TEST(HttpTransport, HandsAPooledConnectionOnlyToItsOwnLoop)
{
    FixtureBackend backend(readUntilClosed);
    IoThreads first;
    IoThreads second;
    HttpTransport transport;
    const auto loopOf = [](OutboundConnection& connection) {
        return &asio::query(connection.socket.get_executor(), asio::execution::context);
    };

    releaseOnLoop(first, transport, first.run(openConnection(transport, backend)));
    auto onSecond = second.run(openConnection(transport, backend));
    auto another = second.run(openConnection(transport, backend));
    EXPECT_FALSE(onSecond.reused);
    EXPECT_EQ(loopOf(onSecond), &second.context());
    releaseOnLoop(second, transport, std::move(onSecond));
    // Two idle in all now, one on each loop: a third is one too many for the host.
    releaseOnLoop(second, transport, std::move(another));

    auto again = first.run(openConnection(transport, backend));
    EXPECT_TRUE(again.reused);
    EXPECT_EQ(loopOf(again), &first.context());
    EXPECT_TRUE(second.run(openConnection(transport, backend)).reused);
    EXPECT_FALSE(second.run(openConnection(transport, backend)).reused);
    EXPECT_EQ(backend.connectionsAcceptedOnceAt(4u), 4u);
}

TEST(HttpTransport, ClosesTheLongestIdleConnectionOverTheTotalLimit)
{
    FixtureBackend first(readUntilClosed);
    FixtureBackend second(readUntilClosed);
    FixtureBackend third(readUntilClosed);
    IoThreads io;
    TransportSettings settings;
    settings.maxIdleConnections = 2;
    HttpTransport transport(settings);

    for (const auto* backend : {&first, &second, &third}) {
        releaseOnLoop(io, transport, io.run(openConnection(transport, *backend)));
    }

    EXPECT_FALSE(io.run(openConnection(transport, first)).reused);
    EXPECT_TRUE(io.run(openConnection(transport, second)).reused);
    EXPECT_TRUE(io.run(openConnection(transport, third)).reused);
}

asio::awaitable<void> signalWhenClosed(tcp::socket& socket, std::promise<void>& closed)
{
    co_await readUntilClosed(socket);
    closed.set_value();
}

TEST(HttpTransport, ClosesIdleConnectionsAfterTheIdleTimeoutWithoutAnyTraffic)
{
    std::promise<void> closedByClient;
    FixtureBackend backend([&](tcp::socket& socket) {
        return backend.connectionsAccepted() == 1 ? signalWhenClosed(socket, closedByClient) : readUntilClosed(socket);
    });
    IoThreads io;
    TransportSettings settings;
    settings.idleTimeout = 200ms;
    HttpTransport transport(settings);

    releaseOnLoop(io, transport, io.run(openConnection(transport, backend)));
    ASSERT_EQ(closedByClient.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(io.run(openConnection(transport, backend)).reused);
}

// GETs from several threads at once share the pool (run under ThreadSanitizer to see races).
TEST(HttpTransport, ServesConcurrentGetsFromSeveralThreads)
{
    FixtureBackend backend([&](tcp::socket& socket) {
        return answerEveryRequest(backend, socket, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    IoThreads io(2);
    HttpTransport transport;

    std::vector<std::future<bool>> gets;
    for (int i = 0; i < 16; ++i) {
        gets.push_back(asio::co_spawn(asio::make_strand(io.context()), getsOk(transport, backend), asio::use_future));
    }
    for (auto& get : gets) {
        ASSERT_EQ(get.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(get.get());
    }
    EXPECT_EQ(backend.requests().size(), 16u);
}

// The root redirects to "slow.test" on the same backend, where the answer takes 0.4 s.
asio::awaitable<void> redirectToASlowName(FixtureBackend& backend, tcp::socket& socket)
{
    beast::flat_buffer buffer;
    while (const auto request = co_await backend.readRequest(socket, buffer)) {
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        if (request->parsed.target() == "/ready") {
            asio::steady_timer answerTime(socket.get_executor(), 400ms);
            co_await answerTime.async_wait(asio::use_awaitable);
        } else {
            answer = "HTTP/1.1 302 Found\r\nLocation: http://slow.test:" + backend.port() +
                     "/ready\r\nContent-Length: 0\r\n\r\n";
        }
        if (co_await writeRaw(socket, answer)) {
            co_return;
        }
    }
}

std::vector<tcp::endpoint> lookUpSlowly(const std::string& host, const std::string& port, error_code& ec)
{
    std::this_thread::sleep_for(800ms);  // the slow name server's answer time
    if (host != "slow.test") {
        ec = asio::error::host_not_found;
        return {};
    }
    return {{asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(port))}};
}

// A name server that answers after 0.8 s: each GET needs 1.2 s of its 2 s, so concurrent GETs
// succeed only when their look-ups run side by side.
TEST(HttpTransport, LooksNamesUpSideBySideForConcurrentGets)
{
    FixtureBackend backend([&](tcp::socket& socket) { return redirectToASlowName(backend, socket); });
    IoThreads io(2);
    TransportSettings settings;
    settings.nameLookup = lookUpSlowly;
    HttpTransport transport(settings);

    std::vector<std::future<bool>> checks;
    for (int i = 0; i < 8; ++i) {
        checks.push_back(
            asio::co_spawn(asio::make_strand(io.context()), getsOk(transport, backend, 2000ms), asio::use_future));
    }
    for (auto& check : checks) {
        ASSERT_EQ(check.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(check.get());
    }
    EXPECT_EQ(backend.requests().size(), 16u);
}

TEST(HttpTransport, SendsRequestsForOtherHostsThroughTheHttpProxyInAbsoluteForm)
{
    FixtureBackend proxy([&](tcp::socket& socket) {
        return answerEveryRequest(proxy, socket, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    FixtureBackend backend(
        [&](tcp::socket& socket) { return redirectEveryRequest(backend, socket, "http://example.invalid/up"); });
    IoThreads io;
    TransportSettings settings;
    settings.proxy.httpProxy = proxy.origin();
    HttpTransport transport(settings);

    EXPECT_TRUE(io.run(getsOk(transport, backend)));
    EXPECT_EQ(backend.requests().size(), 1u);
    const auto proxied = proxy.requests();
    ASSERT_EQ(proxied.size(), 1u);
    EXPECT_EQ(proxied[0].raw,
              "GET http://example.invalid/up HTTP/1.1\r\n"
              "Host: example.invalid\r\n"
              "User-Agent: bootgate-test\r\n"
              "Accept-Encoding: gzip\r\n\r\n");
}

std::vector<tcp::endpoint> lookUpOnLoopback(const std::string& host, const std::string& port, error_code& ec)
{
    if (host != "direct.test") {
        ec = asio::error::host_not_found;
        return {};
    }
    return {{asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(port))}};
}

// "direct.test" is named by NO_PROXY and looked up to loopback (which a proxy never serves anyway),
// so that the test reaches no address but this machine's own.
TEST(HttpTransport, GoesDirectlyToHostsThatNoProxyNames)
{
    FixtureBackend proxy(readUntilClosed);
    FixtureBackend direct([&](tcp::socket& socket) {
        return answerEveryRequest(direct, socket, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    FixtureBackend backend([&](tcp::socket& socket) {
        return redirectEveryRequest(backend, socket, "http://direct.test:" + direct.port() + "/");
    });
    IoThreads io;
    TransportSettings settings;
    settings.proxy = {proxy.origin(), proxy.origin(), "direct.test"};
    settings.nameLookup = lookUpOnLoopback;
    HttpTransport transport(settings);

    EXPECT_TRUE(io.run(getsOk(transport, backend)));
    EXPECT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(direct.requests().size(), 1u);
    EXPECT_EQ(proxy.connectionsAccepted(), 0u);
}

struct Certificate {
    std::string pem;
    std::string privateKeyPem;
};

template <typename Write, typename Object>
std::string toPem(Write write, Object* object)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get(), object);
    char* data = nullptr;
    const auto size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size);
}

// A self-signed certificate for `dnsName`, usable as its own authority.
Certificate selfSignedCertificate(const std::string& dnsName)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dnsName.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    const std::pair<int, std::string> extensions[] = {{NID_subject_alt_name, "DNS:" + dnsName},
                                                      {NID_basic_constraints, "critical,CA:TRUE"}};
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        X509_add_ext(certificate.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }
    X509_sign(certificate.get(), key.get(), EVP_sha256());
    return {
        toPem(PEM_write_bio_X509, certificate.get()),
        toPem([](BIO* bio,
                 EVP_PKEY* key) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); },
              key.get())};
}

std::unique_ptr<asio::ssl::context> serverContext(const Certificate& certificate)
{
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    context->use_certificate_chain(asio::buffer(certificate.pem));
    context->use_private_key(asio::buffer(certificate.privateKeyPem), asio::ssl::context::pem);
    return context;
}

// The TLS side of a backend: answers 200 to one request if the client completes the handshake.
asio::awaitable<void> answerOverTls(tcp::socket& socket, asio::ssl::context& context, std::atomic<int>& answered)
{
    asio::ssl::stream<tcp::socket&> tls(socket, context);
    boost::system::error_code ec;
    co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return;
    }
    beast::flat_buffer buffer;
    beast::http::request<beast::http::empty_body> request;
    co_await beast::http::async_read(tls, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return;
    }
    ++answered;
    const std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    co_await asio::async_write(tls, asio::buffer(ok), asio::redirect_error(asio::use_awaitable, ec));
    std::vector<char> scratch(256);
    co_await tls.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
}

struct HttpsCase {
    std::string name;
    bool trusted;
    std::string host;  // of the https URL the backend redirects to
    bool up;
};

void PrintTo(const HttpsCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class HttpsRedirect : public testing::TestWithParam<HttpsCase> {};

TEST_P(HttpsRedirect, IsFollowedOnlyToAVerifiedPeer)
{
    const auto certificate = selfSignedCertificate("localhost");
    const auto tlsContext = serverContext(certificate);
    std::atomic<int> answered = 0;
    FixtureBackend secure([&](tcp::socket& socket) { return answerOverTls(socket, *tlsContext, answered); });
    FixtureBackend backend([&](tcp::socket& socket) {
        return redirectEveryRequest(backend, socket, "https://" + GetParam().host + ":" + secure.port() + "/");
    });
    IoThreads io;
    TransportSettings settings;
    if (GetParam().trusted) {
        settings.extraTrustedCertificates = certificate.pem;
    }
    HttpTransport transport(settings);

    EXPECT_EQ(io.run(getsOk(transport, backend)), GetParam().up);
    EXPECT_EQ(secure.connectionsAcceptedOnceAt(1u), 1u);
    EXPECT_EQ(answered, GetParam().up ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, HttpsRedirect,
                         testing::Values(HttpsCase{"Untrusted", false, "localhost", false},
                                         HttpsCase{"Trusted", true, "localhost", true},
                                         HttpsCase{"OtherName", true, "127.0.0.1", false}),
                         [](const testing::TestParamInfo<HttpsCase>& info) { return info.param.name; });

// A proxy that accepts a CONNECT and plays the far end of the tunnel itself.
asio::awaitable<void> tunnelToItself(FixtureBackend& proxy, tcp::socket& socket, asio::ssl::context& context,
                                     std::atomic<int>& answered)
{
    beast::flat_buffer buffer;
    if (!co_await proxy.readRequest(socket, buffer)) {
        co_return;
    }
    co_await writeRaw(socket, "HTTP/1.1 200 Connection established\r\n\r\n");
    co_await answerOverTls(socket, context, answered);
}

TEST(HttpTransport, TunnelsHttpsThroughTheProxyWithConnect)
{
    const auto certificate = selfSignedCertificate("secure.invalid");
    const auto tlsContext = serverContext(certificate);
    std::atomic<int> answered = 0;
    FixtureBackend proxy([&](tcp::socket& socket) { return tunnelToItself(proxy, socket, *tlsContext, answered); });
    FixtureBackend backend(
        [&](tcp::socket& socket) { return redirectEveryRequest(backend, socket, "https://secure.invalid/"); });
    IoThreads io;
    TransportSettings settings;
    settings.proxy.httpsProxy = proxy.origin();
    settings.extraTrustedCertificates = certificate.pem;
    HttpTransport transport(settings);

    EXPECT_TRUE(io.run(getsOk(transport, backend)));
    EXPECT_EQ(answered, 1);
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw, "CONNECT secure.invalid:443 HTTP/1.1\r\nHost: secure.invalid:443\r\n\r\n");
}

// A proxy that wants "user" and "s@cret" and answers 407 without them. With them, it answers a
// plain request itself and plays the far end of a CONNECT tunnel.
asio::awaitable<void> demandCredentials(FixtureBackend& proxy, tcp::socket& socket, asio::ssl::context& context,
                                        std::atomic<int>& answered)
{
    beast::flat_buffer buffer;
    while (const auto request = co_await proxy.readRequest(socket, buffer)) {
        if (request->parsed[beast::http::field::proxy_authorization] != "Basic dXNlcjpzQGNyZXQ=") {
            if (co_await writeRaw(socket,
                                  "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                  "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n")) {
                co_return;
            }
        } else if (request->parsed.method() == beast::http::verb::connect) {
            co_await writeRaw(socket, "HTTP/1.1 200 Connection established\r\n\r\n");
            co_await answerOverTls(socket, context, answered);
            co_return;
        } else {
            ++answered;
            if (co_await writeRaw(socket, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) {
                co_return;
            }
        }
    }
}

struct CredentialsCase {
    std::string name;
    std::string scheme;  // of the URL the backend redirects to
    bool withCredentials;
};

void PrintTo(const CredentialsCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class ProxyCredentials : public testing::TestWithParam<CredentialsCase> {};

TEST_P(ProxyCredentials, AreSentFromTheProxyUrlAndNeverLogged)
{
    const auto certificate = selfSignedCertificate("secure.invalid");
    const auto tlsContext = serverContext(certificate);
    std::atomic<int> answered = 0;
    FixtureBackend proxy([&](tcp::socket& socket) { return demandCredentials(proxy, socket, *tlsContext, answered); });
    FixtureBackend backend([&](tcp::socket& socket) {
        return redirectEveryRequest(backend, socket, GetParam().scheme + "://secure.invalid/");
    });
    IoThreads io;
    TransportSettings settings;
    const std::string proxyUrl =
        GetParam().withCredentials ? "http://user:s%40cret@127.0.0.1:" + proxy.port() : proxy.origin();
    settings.proxy = {proxyUrl, proxyUrl, ""};
    settings.extraTrustedCertificates = certificate.pem;
    HttpTransport transport(settings);

    test::FdCapture standardError(STDERR_FILENO);
    EXPECT_EQ(io.run(getsOk(transport, backend)), GetParam().withCredentials);
    EXPECT_EQ(answered, GetParam().withCredentials ? 1 : 0);
    EXPECT_EQ(standardError.text().find("cret"), std::string::npos) << standardError.text();
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].parsed.method(),
              GetParam().scheme == "https" ? beast::http::verb::connect : beast::http::verb::get);
}

INSTANTIATE_TEST_SUITE_P(Requests, ProxyCredentials,
                         testing::Values(CredentialsCase{"AbsoluteForm", "http", true},
                                         CredentialsCase{"AbsoluteFormWithoutCredentials", "http", false},
                                         CredentialsCase{"Connect", "https", true},
                                         CredentialsCase{"ConnectWithoutCredentials", "https", false}),
                         [](const testing::TestParamInfo<CredentialsCase>& info) { return info.param.name; });

}  // namespace
}  // namespace bootgate::client
