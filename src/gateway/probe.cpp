#include "gateway/probe.hpp"

#include "gateway/tls_connection.hpp"
#include "gateway/transport.hpp"

#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <optional>

namespace bootgate::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using boost::system::error_code;

constexpr int maxRequests = 10;
constexpr std::uint32_t maxAnswerHeadBytes = 1024 * 1024;
constexpr std::string_view userAgent = "bootgate-probe";

// Drops whatever it is given: the probe never looks at a body, it only needs to know where one
// ends to keep the connection.
struct DiscardedBody {
    struct value_type {};

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type&)
        {
        }

        void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec)
        {
            ec = {};
            return asio::buffer_size(buffers);
        }

        void finish(error_code& ec) { ec = {}; }
    };
};

using Request = http::request<http::empty_body>;
using AnswerParser = http::response_parser<DiscardedBody>;

struct Answer {
    unsigned status;
    std::string location;
};

bool isRedirect(unsigned status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isInterim(unsigned status)
{
    return status >= 100 && status < 200 && status != 101;
}

std::string portOf(const urls::url_view& url)
{
    if (url.has_port() && !url.port().empty())
        return std::string(url.port());
    return url.scheme_id() == urls::scheme::https ? "443" : "80";
}

// Origin form ("/path?query"), or absolute form for a proxy.
Request makeRequest(const urls::url_view& url, bool absoluteForm)
{
    std::string target;
    if (absoluteForm)
        target = std::string(url.scheme()) + "://" + std::string(url.encoded_host_and_port());
    target += url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
    if (url.has_query())
        target += '?' + std::string(url.encoded_query());

    Request request{http::verb::get, target, 11};
    request.set(http::field::host, url.encoded_host_and_port());
    request.set(http::field::user_agent, userAgent);
    request.set(http::field::accept_encoding, "gzip");
    return request;
}

// Sends `request` and reads the head of the final answer, passing over interim (1xx) ones.
template <typename Stream>
asio::awaitable<void> exchangeHeads(Stream& stream, beast::flat_buffer& buffer, const Request& request,
                                    std::optional<AnswerParser>& parser, error_code& ec)
{
    co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return;
    do {
        parser.emplace();
        parser->header_limit(maxAnswerHeadBytes);
        parser->body_limit(boost::none);
        co_await http::async_read_header(stream, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
    } while (!ec && isInterim(parser->get().result_int()));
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
        if (ec || used == 0)
            return false;
    }
    return parser.is_done() && buffer.size() == 0;
}

Answer answerOf(const AnswerParser& parser)
{
    return {parser.get().result_int(), std::string(parser.get()[http::field::location])};
}

asio::awaitable<std::optional<Answer>> askOverTcp(HttpTransport& transport, const urls::url_view& url,
                                                  Clock::time_point deadline)
{
    const auto route = transport.route("http", url.host_address(), portOf(url));
    if (!route)
        co_return std::nullopt;
    const Request request = makeRequest(url, route->viaProxy);
    for (;;) {
        error_code ec;
        auto connection = co_await transport.connect(route->host, route->port, ec, deadline);
        if (ec)
            co_return std::nullopt;
        std::optional<AnswerParser> parser;
        if (!co_await beforeDeadline(exchangeHeads(connection.socket, connection.buffer, request, parser, ec),
                                     connection.socket, deadline))
            co_return std::nullopt;
        if (ec) {
            // The backend may close an idle connection just as it is reused: then try another.
            const bool nothingReceived = !parser || !parser->got_some();
            if (connection.reused && nothingReceived)
                continue;
            co_return std::nullopt;
        }
        const Answer answer = answerOf(*parser);
        if (answer.status >= 200 && parser->get().keep_alive() && finishFromBuffer(*parser, connection.buffer))
            transport.release(std::move(connection));
        co_return answer;
    }
}

asio::awaitable<std::optional<Answer>> askOverTls(HttpTransport& transport, const urls::url_view& url,
                                                  Clock::time_point deadline)
{
    error_code ec;
    const auto tls = co_await transport.connectTls(url.host_address(), portOf(url), ec, deadline);
    if (ec)
        co_return std::nullopt;
    std::optional<AnswerParser> parser;
    const Request request = makeRequest(url, false);
    if (!co_await beforeDeadline(exchangeHeads(tls->stream, tls->buffer, request, parser, ec),
                                 tls->stream.next_layer(), deadline) ||
        ec)
        co_return std::nullopt;
    co_return answerOf(*parser);
}

// The head of the final answer to a GET of `url`; empty on any failure. The body is left unread.
asio::awaitable<std::optional<Answer>> ask(HttpTransport& transport, const urls::url_view& url,
                                           Clock::time_point deadline)
{
    if (url.host_address().empty())
        co_return std::nullopt;
    switch (url.scheme_id()) {
    case urls::scheme::http:
        co_return co_await askOverTcp(transport, url, deadline);
    case urls::scheme::https:
        co_return co_await askOverTls(transport, url, deadline);
    default:
        co_return std::nullopt;
    }
}

std::optional<urls::url> resolveLocation(const urls::url_view& base, std::string_view location)
{
    const auto reference = urls::parse_uri_reference(location);
    if (!reference)
        return std::nullopt;
    urls::url resolved;
    if (!urls::resolve(base, *reference, resolved))
        return std::nullopt;
    return resolved;
}

}  // namespace

asio::awaitable<bool> checkBackend(HttpTransport& transport, ProbeSettings settings)
{
    const auto deadline = Clock::now() + settings.timeLimit;
    const std::string rootUrl = "http://" + settings.backendHost + ':' + settings.backendPort + '/';
    const auto root = urls::parse_uri(rootUrl);
    if (!root)
        co_return false;
    urls::url url = *root;
    for (int requestsSent = 1;; ++requestsSent) {
        const auto answer = co_await ask(transport, url, deadline);
        if (!answer)
            co_return false;
        if (!isRedirect(answer->status) || answer->location.empty())
            co_return answer->status == 200;
        if (requestsSent == maxRequests)
            co_return false;
        auto next = resolveLocation(url, answer->location);
        if (!next)
            co_return false;
        url = std::move(*next);
    }
}

}  // namespace bootgate::gateway
