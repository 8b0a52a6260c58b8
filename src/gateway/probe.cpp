#include "gateway/probe.hpp"

#include "client/connection_attempts.hpp"
#include "client/exchange.hpp"
#include "client/redirect_location.hpp"
#include "client/tls_connection.hpp"
#include "client/transport.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <optional>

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
    if (url.has_port() && !url.port().empty()) return std::string(url.port());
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
asio::awaitable<void> exchangeHeads(ProbeExchange<Stream>& exchange, const std::string& request, error_code& ec)
{
    ec = co_await exchange.sendHead(request);
    if (!ec) ec = co_await exchange.readFinalHead([](AnswerParser&) -> asio::awaitable<bool> { co_return true; });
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
        if (ec || used == 0) return false;
    }
    return parser.is_done() && buffer.size() == 0;
}

Answer answerOf(const AnswerParser& parser)
{
    return {parser.status(), parser.location()};
}

asio::awaitable<std::optional<Answer>> askOverTcp(client::HttpTransport& transport, const urls::url_view& url,
                                                  Clock::time_point deadline, client::ConnectionHandOver* handOver)
{
    const auto route = transport.route("http", url.host_address(), portOf(url));
    if (!route) co_return std::nullopt;
    const std::string request = makeRequest(url, route->viaProxy, route->proxyAuthorization);
    client::ConnectionAttempts attempts(transport, route->host, route->port, deadline, handOver);
    error_code ec;
    while (auto connection = co_await attempts.next(ec)) {
        ProbeExchange<tcp::socket> exchange(connection->socket, connection->buffer, connection->reused,
                                            client::maxAnswerHeadBytes);
        if (!co_await beforeDeadline(exchangeHeads(exchange, request, ec), connection->socket, deadline))
            co_return std::nullopt;
        if (ec) {
            if (exchange.failedAsStale()) continue;
            co_return std::nullopt;
        }
        auto& parser = exchange.parser();
        const Answer answer = answerOf(parser);
        if (answer.status >= 200 && parser.keep_alive() && finishFromBuffer(parser, connection->buffer))
            transport.release(std::move(*connection), handOver);
        co_return answer;
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<Answer>> askOverTls(client::HttpTransport& transport, const urls::url_view& url,
                                                  Clock::time_point deadline)
{
    error_code ec;
    const auto tls = co_await transport.connectTls(url.host_address(), portOf(url), ec, deadline);
    if (ec) co_return std::nullopt;
    ProbeExchange<client::TlsConnection::Stream> exchange(tls->stream, tls->buffer, false, client::maxAnswerHeadBytes);
    if (!co_await beforeDeadline(exchangeHeads(exchange, makeRequest(url, false), ec), tls->stream.next_layer(),
                                 deadline) ||
        ec)
        co_return std::nullopt;
    co_return answerOf(exchange.parser());
}

// The head of the final answer to a GET of `url`; empty on any failure. The body is left unread.
asio::awaitable<std::optional<Answer>> ask(client::HttpTransport& transport, const urls::url_view& url,
                                           Clock::time_point deadline, client::ConnectionHandOver* handOver)
{
    if (url.host_address().empty()) co_return std::nullopt;
    switch (url.scheme_id()) {
    case urls::scheme::http: co_return co_await askOverTcp(transport, url, deadline, handOver);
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
asio::awaitable<bool> checkBackend(client::HttpTransport& transport, const BackendSettings& backend,
                                   client::ConnectionHandOver* handOver)
{
    const auto deadline = Clock::now() + backend.probeTimeLimit;
    const std::string rootUrl = "http://" + backend.host + ':' + backend.port + '/';
    const auto root = urls::parse_uri(rootUrl);
    if (!root) co_return false;
    urls::url url = *root;
    for (int requestsSent = 1;; ++requestsSent) {
        const auto answer = co_await ask(transport, url, deadline, handOver);
        if (!answer) co_return false;
        if (!isRedirect(answer->status) || answer->location.empty()) co_return answer->status == 200;
        if (requestsSent == maxRequests) co_return false;
        auto next = client::resolveRedirectLocation(url, answer->location);
        if (!next) co_return false;
        url = std::move(*next);
    }
}
#pragma GCC diagnostic pop

}  // namespace bootgate::gateway
