#include "gateway/probe.hpp"

#include <optional>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "client/connection_attempts.hpp"
#include "client/exchange.hpp"
#include "client/redirect_location.hpp"
#include "client/resend_rule.hpp"
#include "client/tls_connection.hpp"
#include "client/transport.hpp"
#include "server/listen_address.hpp"

namespace bootgate::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using asio::ip::tcp;
using boost::system::error_code;

constexpr int maxRequests = 10;
constexpr std::string_view userAgent = "bootgate-probe";

// Keeps an answer's status and Location and drops everything else: the probe
// never looks at a body (it only needs to know where one ends to keep the
// connection), and storing the other fields would cost an allocation each.
class AnswerParser : public http::basic_parser<false> {
public:
    unsigned status() const { return status_; }
    const std::string& location() const { return location_; }

private:
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}

    void on_response_impl(int code, beast::string_view, int, error_code&) override
    {
        status_ = static_cast<unsigned>(code);
    }

    void on_field_impl(http::field name, beast::string_view, beast::string_view value, error_code&) override
    {
        if (name == http::field::location && !sawLocation_) {
            sawLocation_ = true;
            location_.assign(value);
        }
    }

    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override { return body.size(); }
    void on_finish_impl(error_code&) override {}

    unsigned status_ = 0;
    bool sawLocation_ = false;
    std::string location_;
};

struct Answer {
    unsigned status;
    std::string location;
};

bool isRedirect(unsigned status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string portOf(const urls::url_view& url)
{
    if (url.has_port() && !url.port().empty()) {
        return std::string(url.port());
    }
    return url.scheme_id() == urls::scheme::https ? "443" : "80";
}

// Origin form ("/path?query"), or absolute form for a proxy, with the proxy's
// credentials if it has any. Written out by hand: a few fixed fields do not
// need a message object and its serializer, and every relayed request pays for
// a probe. The URL's parts are already escaped and the credentials are base64,
// so they cannot break the request line or a field.
std::string makeRequest(const urls::url_view& url, bool absoluteForm, std::string_view proxyAuthorization = {})
{
    std::string head;
    head.reserve(128);
    head += "GET ";
    if (absoluteForm) {
        head += url.scheme();
        head += "://";
        head += url.encoded_host_and_port();
    }
    head += url.encoded_path().empty() ? std::string_view("/") : std::string_view(url.encoded_path());
    if (url.has_query()) {
        head += '?';
        head += url.encoded_query();
    }
    head += " HTTP/1.1\r\nHost: ";
    head += url.encoded_host_and_port();
    if (!proxyAuthorization.empty()) {
        head += "\r\nProxy-Authorization: ";
        head += proxyAuthorization;
    }
    head += "\r\nUser-Agent: ";
    head += userAgent;
    head += "\r\nAccept-Encoding: gzip\r\n\r\n";
    return head;
}

template <typename Stream>
using ProbeExchange = client::Exchange<Stream, AnswerParser>;

// Sends `request` and reads the head of the final answer, skipping interim ones.
template <typename Stream>
asio::awaitable<error_code> exchangeHeads(ProbeExchange<Stream>& exchange, const std::string& request)
{
    if (auto ec = co_await exchange.sendHead(request)) {
        co_return ec;
    }
    co_return co_await exchange.readFinalHead([](AnswerParser&) -> asio::awaitable<bool> { co_return true; });
}

// Whether `socket` is connected to the gateway's own listener.
bool leadsToGateway(const tcp::socket& socket, const std::optional<ListenAddress>& gateway)
{
    if (!gateway) {
        return false;
    }
    error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) {
        return false;
    }
    const auto local = socket.local_endpoint(ec);
    return !ec && gateway->reachedBy(remote, local);
}

// Parses the rest of the answer when it already came in with its head, so that the connection can
// serve again. Never waits for more.
bool finishFromBuffer(AnswerParser& parser, beast::flat_buffer& buffer)
{
    parser.eager(true);
    while (!parser.is_done() && buffer.size() != 0) {
        error_code ec;
        const auto used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec || used == 0) {
            return false;
        }
    }
    return parser.is_done() && buffer.size() == 0;
}

Answer answerOf(const AnswerParser& parser)
{
    return {parser.status(), parser.location()};
}

// `gateway` when the URL came from a redirect, which may lead anywhere.
asio::awaitable<std::optional<Answer>> askOverTcp(client::HttpTransport& transport, const urls::url_view& url,
                                                  Clock::time_point deadline, client::ConnectionHandOver* handOver,
                                                  const std::optional<ListenAddress>& gateway)
{
    const auto route = transport.route("http", url.host_address(), portOf(url));
    if (!route) {
        co_return std::nullopt;
    }
    const std::string request = makeRequest(url, route->viaProxy, route->proxyAuthorization);
    client::ConnectionAttempts attempts(transport, route->host, route->port, client::Reuse::allowed, deadline,
                                        handOver);
    for (;;) {
        auto [connectError, connection] = co_await attempts.next();
        if (!connection) {
            co_return std::nullopt;
        }
        if (!connection->reused && leadsToGateway(connection->socket, gateway)) {
            co_return std::nullopt;
        }
        ProbeExchange<tcp::socket> exchange(connection->socket, connection->buffer, connection->reused,
                                            client::maxAnswerHeadBytes);
        const auto ended = co_await beforeDeadline(exchangeHeads(exchange, request), connection->socket, deadline);
        if (!ended) {
            co_return std::nullopt;
        }
        if (*ended) {
            if (client::mayResend(http::verb::get, true, exchange.progress())) {
                continue;
            }
            co_return std::nullopt;
        }
        auto& parser = exchange.parser();
        const Answer answer = answerOf(parser);
        if (answer.status >= 200 && parser.keep_alive() && finishFromBuffer(parser, connection->buffer)) {
            transport.release(std::move(*connection), handOver);
        }
        co_return answer;
    }
}

asio::awaitable<std::optional<Answer>> askOverTls(client::HttpTransport& transport, const urls::url_view& url,
                                                  Clock::time_point deadline)
{
    auto [ec, tls] = co_await transport.connectTls(url.host_address(), portOf(url), deadline);
    if (ec) {
        co_return std::nullopt;
    }
    ProbeExchange<client::TlsConnection::Stream> exchange(tls->stream, tls->buffer, false, client::maxAnswerHeadBytes);
    const auto ended =
        co_await beforeDeadline(exchangeHeads(exchange, makeRequest(url, false)), tls->stream.next_layer(), deadline);
    if (!ended || *ended) {
        co_return std::nullopt;
    }
    co_return answerOf(exchange.parser());
}

// The head of the final answer to a GET of `url`; empty on any failure. The body is left unread.
// A URL that a redirect gave may not lead to the gateway itself (see BackendSettings::gateway): a
// TLS handshake cannot get there, as the gateway speaks plain HTTP.
asio::awaitable<std::optional<Answer>> ask(client::HttpTransport& transport, const urls::url_view& url,
                                           Clock::time_point deadline, client::ConnectionHandOver* handOver,
                                           const std::optional<ListenAddress>& gateway)
{
    if (url.host_address().empty()) {
        co_return std::nullopt;
    }
    switch (url.scheme_id()) {
    case urls::scheme::http: co_return co_await askOverTcp(transport, url, deadline, handOver, gateway);
    case urls::scheme::https: co_return co_await askOverTls(transport, url, deadline);
    default: co_return std::nullopt;
    }
}

}  // namespace

// g++ 12 sees the aligned_alloc inside Asio's operator new for coroutine frames
// and the frame's own operator delete in this function and takes them for a
// mismatched pair; Asio's delete does free what its new allocated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<bool> checkBackend(client::HttpTransport& transport, const BackendSettings& settings,
                                   client::ConnectionHandOver* handOver)
{
    const auto deadline = Clock::now() + settings.probeTimeLimit;
    const std::string rootUrl = "http://" + settings.host + ':' + settings.port + '/';
    const auto root = urls::parse_uri(rootUrl);
    if (!root) {
        co_return false;
    }
    urls::url url = *root;
    const std::optional<ListenAddress> unchecked;
    for (int requestsSent = 1;; ++requestsSent) {
        const auto answer =
            co_await ask(transport, url, deadline, handOver, requestsSent == 1 ? unchecked : settings.gateway);
        if (!answer) {
            co_return false;
        }
        if (!isRedirect(answer->status) || answer->location.empty()) {
            co_return answer->status == 200;
        }
        if (requestsSent == maxRequests) {
            co_return false;
        }
        auto next = client::resolveRedirectLocation(url, answer->location);
        if (!next) {
            co_return false;
        }
        url = std::move(*next);
    }
}
#pragma GCC diagnostic pop

}  // namespace bootgate::gateway
