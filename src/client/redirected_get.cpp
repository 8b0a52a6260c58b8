#include "client/redirected_get.hpp"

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

namespace bootgate::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace urls = boost::urls;
using asio::ip::tcp;
using boost::system::error_code;
using Result = std::tuple<error_code, unsigned>;

class GetErrorCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "bootgate.get"; }

    std::string message(int value) const override
    {
        switch (static_cast<GetError>(value)) {
        case GetError::unsupportedUrl: return "unsupported URL";
        case GetError::tooManyRedirects: return "too many redirects";
        case GetError::peerRefused: return "redirect to a refused peer";
        }
        return "GET failed";
    }
};

// Keeps an answer's status and Location and drops everything else: only the
// heads matter here (a body is parsed only to know where it ends, so that the
// connection can serve again), and storing the other fields would cost an
// allocation each.
class AnswerParser : public beast::http::basic_parser<false> {
public:
    unsigned status() const { return status_; }
    const std::string& location() const { return location_; }

private:
    void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int, error_code&) override {}

    void on_response_impl(int code, beast::string_view, int, error_code&) override
    {
        status_ = static_cast<unsigned>(code);
    }

    void on_field_impl(beast::http::field name, beast::string_view, beast::string_view value, error_code&) override
    {
        if (name == beast::http::field::location && !sawLocation_) {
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
    unsigned status = 0;
    std::string location;
};

using AnswerOrError = std::tuple<error_code, Answer>;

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
// a check of the backend. The URL's parts are already escaped and the
// credentials are base64, so they cannot break the request line or a field.
std::string makeRequest(const urls::url_view& url, std::string_view userAgent, bool absoluteForm,
                        std::string_view proxyAuthorization = {})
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
using GetExchange = Exchange<Stream, AnswerParser>;

// Sends `request` and reads the head of the final answer, skipping interim ones.
template <typename Stream>
asio::awaitable<error_code> exchangeHeads(GetExchange<Stream>& exchange, const std::string& request)
{
    if (auto ec = co_await exchange.sendHead(request)) {
        co_return ec;
    }
    co_return co_await exchange.readFinalHead([](AnswerParser&) -> asio::awaitable<bool> { co_return true; });
}

// Parses the rest of the answer when it already came in with its head, so that the connection can
// serve again; true when the answer ended within what was read. Never waits for more. Bytes past
// its end stay in `buffer`, for the release to see.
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
    return parser.is_done();
}

Answer answerOf(const AnswerParser& parser)
{
    return {parser.status(), parser.location()};
}

asio::awaitable<AnswerOrError> askOverTcp(HttpTransport& transport, const urls::url_view& url,
                                          const GetOptions& options, bool redirected)
{
    const auto route = transport.route("http", url.host_address(), portOf(url));
    if (!route) {
        co_return AnswerOrError{asio::error::invalid_argument, {}};
    }
    const std::string request = makeRequest(url, options.userAgent, route->viaProxy, route->proxyAuthorization);
    ConnectionAttempts attempts(transport, route->host, route->port, Reuse::allowed, options.deadline,
                                options.handOver);
    error_code lastError = asio::error::not_connected;
    for (;;) {
        auto [connectError, connection] = co_await attempts.next();
        if (!connection) {
            co_return AnswerOrError{connectError ? connectError : lastError, {}};
        }
        if (redirected && !connection->reused && options.mayFollowTo && !options.mayFollowTo(connection->socket)) {
            co_return AnswerOrError{GetError::peerRefused, {}};
        }
        GetExchange<tcp::socket> exchange(connection->socket, connection->buffer, connection->reused,
                                          maxAnswerHeadBytes);
        const auto ended =
            co_await beforeDeadline(exchangeHeads(exchange, request), connection->socket, options.deadline);
        if (!ended) {
            co_return AnswerOrError{asio::error::timed_out, {}};
        }
        if (*ended) {
            if (mayResend(beast::http::verb::get, true, exchange.progress())) {
                lastError = *ended;
                continue;
            }
            co_return AnswerOrError{*ended, {}};
        }
        auto& parser = exchange.parser();
        Answer answer = answerOf(parser);
        const bool answerRead = answer.status >= 200 && finishFromBuffer(parser, connection->buffer);
        transport.release(std::move(*connection),
                          ExchangeEnd{true, answerRead, parser.keep_alive(), exchange.lastReadDrained()},
                          options.handOver);
        co_return AnswerOrError{error_code{}, std::move(answer)};
    }
}

asio::awaitable<AnswerOrError> askOverTls(HttpTransport& transport, const urls::url_view& url,
                                          const GetOptions& options)
{
    if (options.handOver) {
        options.handOver->letGo();  // this exchange waits, and the connection would wait with it
    }
    auto [ec, tls] = co_await transport.connectTls(url.host_address(), portOf(url), options.deadline);
    if (ec) {
        co_return AnswerOrError{ec, {}};
    }
    GetExchange<TlsConnection::Stream> exchange(tls->stream, tls->buffer, false, maxAnswerHeadBytes);
    const auto ended = co_await beforeDeadline(exchangeHeads(exchange, makeRequest(url, options.userAgent, false)),
                                               tls->stream.next_layer(), options.deadline);
    if (!ended) {
        co_return AnswerOrError{asio::error::timed_out, {}};
    }
    if (*ended) {
        co_return AnswerOrError{*ended, {}};
    }
    co_return AnswerOrError{error_code{}, answerOf(exchange.parser())};
}

// The head of the final answer to a GET of `url`, which a redirect gave when `redirected`. The
// body is left unread.
asio::awaitable<AnswerOrError> ask(HttpTransport& transport, const urls::url_view& url, const GetOptions& options,
                                   bool redirected)
{
    if (url.host_address().empty()) {
        co_return AnswerOrError{GetError::unsupportedUrl, {}};
    }
    switch (url.scheme_id()) {
    case urls::scheme::http: co_return co_await askOverTcp(transport, url, options, redirected);
    case urls::scheme::https: co_return co_await askOverTls(transport, url, options);
    default: co_return AnswerOrError{GetError::unsupportedUrl, {}};
    }
}

}  // namespace

error_code make_error_code(GetError error)
{
    static const GetErrorCategory category;
    return {static_cast<int>(error), category};
}

// g++ 12 sees the aligned_alloc inside Asio's operator new for coroutine frames
// and the frame's own operator delete in this function and takes them for a
// mismatched pair; Asio's delete does free what its new allocated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result> getFollowingRedirects(HttpTransport& transport, std::string url, GetOptions options)
{
    const auto parsed = urls::parse_uri(url);
    if (!parsed) {
        co_return Result{GetError::unsupportedUrl, 0};
    }
    urls::url current = *parsed;
    for (int requestsSent = 1;; ++requestsSent) {
        const auto [ec, answer] = co_await ask(transport, current, options, requestsSent > 1);
        if (ec) {
            co_return Result{ec, 0};
        }
        if (!isRedirect(answer.status) || answer.location.empty()) {
            co_return Result{error_code{}, answer.status};
        }
        if (requestsSent >= options.maxRequests) {
            co_return Result{GetError::tooManyRedirects, 0};
        }
        auto next = resolveRedirectLocation(current, answer.location);
        if (!next) {
            co_return Result{GetError::unsupportedUrl, 0};
        }
        current = std::move(*next);
    }
}
#pragma GCC diagnostic pop

}  // namespace bootgate::client
