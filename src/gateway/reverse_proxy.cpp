#include "gateway/reverse_proxy.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/range/iterator_range.hpp>

#include "gateway/transport.hpp"
#include "gateway/tunnel.hpp"
#include "http/bounded_parser.hpp"
#include "http/gzip_decoder.hpp"
#include "http/hop_by_hop.hpp"
#include "http/logger.hpp"
#include "http/message_head.hpp"
#include "http/read_message.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace bootgate::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t relayBufferSize = 32 * 1024;
constexpr std::uint32_t maxResponseHeadBytes = 1 << 20;
constexpr auto continueWait = std::chrono::seconds(1);

using ResponseParser = BoundedParser<false>;

std::string clientAddress(const tcp::endpoint& remote)
{
    auto address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

bool isPrintableAscii(std::string_view text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

bool isEventStream(std::string_view contentType)
{
    auto mediaType = contentType.substr(0, contentType.find(';'));
    while (!mediaType.empty() && (mediaType.back() == ' ' || mediaType.back() == '\t')) mediaType.remove_suffix(1);
    while (!mediaType.empty() && (mediaType.front() == ' ' || mediaType.front() == '\t')) mediaType.remove_prefix(1);
    return beast::iequals(mediaType, "text/event-stream");
}

bool isIdempotent(http::verb method)
{
    switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::put:
    case http::verb::delete_:
        return true;
    default:
        return false;
    }
}

void logProxyError(std::string_view what)
{
    logLine("http: proxy error: " + std::string(what));
}

void answerBadGateway(ResponseWriter& w)
{
    w.header().clear();
    w.header().set(http::field::content_length, "0");
    w.writeHeader(502);
}

std::string serializeRequestHead(const OutgoingRequest& out)
{
    std::string head;
    head.reserve(512);
    head += out.method;
    head += ' ';
    head += out.target;
    head += " HTTP/1.1\r\n";
    appendFields(head, out.fields);
    head += "\r\n";
    return head;
}

// Chunk framing written by hand: one gathered write per piece.
std::string chunkHeader(std::size_t size)
{
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, size, 16).ptr;
    return std::string(digits, end) + "\r\n";
}

// One relayed exchange on one backend connection.
struct Exchange {
    ResponseWriter& w;
    Request& r;
    BackendConnection& backend;
    const OutgoingRequest& out;
    asio::steady_timer bodyGate;  // cancelled to let the upload start
    bool bodyGateOpen = true;
    bool skipBody = false;
    bool uploadFinished = false;
    bool uploadFailed = false;
    bool answerComplete = false;
    bool answerKeepsConnection = false;
    bool clientGone = false;

    void openBodyGate()
    {
        bodyGateOpen = true;
        bodyGate.cancel();
    }
};

enum class Outcome { done, retry };

asio::awaitable<void> uploadBody(Exchange& x)
{
    error_code ec;
    if (!x.bodyGateOpen) co_await x.bodyGate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (x.skipBody) co_return;
    const bool chunked = x.r.chunked();
    std::array<char, relayBufferSize> piece;
    for (;;) {
        std::size_t received = co_await x.r.readBody(asio::buffer(piece), ec);
        if (ec) {
            // The client's body broke off: the backend must not wait for the rest.
            x.uploadFailed = true;
            x.backend.socket.close(ec);
            co_return;
        }
        if (received == 0) break;
        if (chunked) {
            std::string header = chunkHeader(received);
            std::array<asio::const_buffer, 3> buffers{asio::buffer(header), asio::buffer(piece.data(), received),
                                                      asio::buffer("\r\n", 2)};
            co_await asio::async_write(x.backend.socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
        } else {
            co_await asio::async_write(x.backend.socket, asio::buffer(piece.data(), received),
                                       asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) {
            x.uploadFailed = true;  // the backend may still answer; the relay reads it
            co_return;
        }
    }
    if (chunked)
        co_await asio::async_write(x.backend.socket, asio::buffer("0\r\n\r\n", 5),
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        x.uploadFailed = true;
    else
        x.uploadFinished = true;
}

// Reads the next answer head; with a time limit, stops waiting when it passes
// and leaves the parser ready to be resumed.
asio::awaitable<error_code> readAnswerHead(BackendConnection& backend, ResponseParser& parser,
                                           std::optional<std::chrono::steady_clock::duration> limit, bool& timedOut)
{
    using namespace asio::experimental::awaitable_operators;
    error_code ec;
    timedOut = false;
    auto read = [&]() -> asio::awaitable<void> {
        ec = co_await readMessageHead(backend.socket, backend.buffer, parser, relayBufferSize);
    };
    if (!limit) {
        co_await read();
        co_return ec;
    }
    auto expire = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
        error_code waitError;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, waitError));
        if (waitError) co_return;
        timedOut = true;
        backend.socket.cancel(waitError);
    };
    co_await (read() || expire());
    if (!ec) timedOut = false;
    co_return ec;
}

std::unique_ptr<ResponseParser> newParser(const Request& r)
{
    auto parser = std::make_unique<ResponseParser>();
    parser->header_limit(maxResponseHeadBytes);
    parser->body_limit(boost::none);
    if (r.method() == http::verb::head) parser->skip(true);
    return parser;
}

asio::awaitable<void> switchProtocols(Exchange& x, ResponseParser& parser)
{
    auto& answer = parser.get();
    // Switching needs both sockets to itself: a client that asked for no
    // switch, or whose body is still coming, may have a read pending on its
    // socket, and may not speak the new protocol at all.
    if (x.out.upgradeProtocol.empty()) {
        logProxyError("backend switched protocols although the client asked for no switch");
        answerBadGateway(x.w);
        co_return;
    }
    if (!x.uploadFinished) {
        logProxyError("backend switched protocols before the request body was sent");
        answerBadGateway(x.w);
        co_return;
    }
    const std::string_view protocol = answer[http::field::upgrade];
    if (!isPrintableAscii(protocol)) {
        logProxyError("backend tried to switch to invalid protocol " + quoteString(protocol));
        answerBadGateway(x.w);
        co_return;
    }
    if (!beast::iequals(protocol, x.out.upgradeProtocol)) {
        logProxyError("backend tried to switch protocol " + quoteString(protocol) + " when " +
                      quoteString(x.out.upgradeProtocol) + " was requested");
        answerBadGateway(x.w);
        co_return;
    }
    x.w.header() = static_cast<const http::fields&>(answer);
    x.w.writeHeader(101);
    if (co_await x.w.flush()) co_return;
    auto& client = x.w.takeOver();
    co_await tunnel(client.socket, client.buffer, x.backend.socket, x.backend.buffer);
}

// Streams the body of a final answer to the client, decoding gzip when the
// relay asked for it, flushing each piece when the client must see it at once.
asio::awaitable<void> relayBody(Exchange& x, ResponseParser& parser, bool decodeGzip, bool flushEach)
{
    std::optional<GzipDecoder> decoder;
    if (decodeGzip) decoder.emplace();
    // On the heap and no larger than the body: most answers are small, and a
    // coroutine frame holding whole pieces costs every exchange a large block.
    const auto remaining = parser.content_length_remaining();
    std::vector<char> piece(remaining ? std::clamp<std::uint64_t>(*remaining, 1, relayBufferSize)
                                      : relayBufferSize);
    std::vector<char> decoded(decodeGzip ? relayBufferSize : 0);
    const std::size_t fieldsBeforeBody = std::distance(parser.get().begin(), parser.get().end());

    auto deliver = [&](std::string_view data) -> asio::awaitable<bool> {
        if (co_await x.w.write(data)) co_return false;
        if (flushEach && co_await x.w.flush()) co_return false;
        co_return true;
    };

    while (!parser.is_done()) {
        auto& body = parser.get().body();
        body.data = piece.data();
        body.size = piece.size();
        error_code ec = co_await readMessageSome(x.backend.socket, x.backend.buffer, parser, piece.size());
        if (ec == http::error::need_buffer) ec = {};
        const std::size_t received = piece.size() - body.size;
        if (received > 0) {
            std::string_view data(piece.data(), received);
            if (!decoder) {
                if (!co_await deliver(data)) co_return x.w.abort();
            } else {
                decoder->feed(data);
                while (std::size_t n = decoder->decode(decoded)) {
                    if (!co_await deliver({decoded.data(), n})) co_return x.w.abort();
                }
                if (decoder->failed()) {
                    logProxyError("decoding the backend's gzip body: " + decoder->error());
                    co_return x.w.abort();
                }
            }
        }
        if (ec) {
            if (ec != asio::error::operation_aborted && !x.clientGone)
                logProxyError("reading the backend's body: " + ec.message());
            co_return x.w.abort();
        }
    }
    if (decoder && !decoder->finish()) {
        logProxyError("decoding the backend's gzip body: " + decoder->error());
        co_return x.w.abort();
    }
    auto field = parser.get().begin();
    std::advance(field, fieldsBeforeBody);
    for (; field != parser.get().end(); ++field) x.w.trailers().insert(field->name_string(), field->value());
    x.answerComplete = true;
    x.answerKeepsConnection = parser.keep_alive();
}

asio::awaitable<Outcome> relayAnswer(Exchange& x)
{
    const bool retryable = x.backend.reused && !x.r.hasBody() && isIdempotent(x.r.method());
    auto parser = newParser(x.r);
    bool sentAnything = false;
    for (;;) {
        std::optional<std::chrono::steady_clock::duration> limit;
        if (!x.bodyGateOpen) limit = continueWait;
        bool timedOut = false;
        error_code ec = co_await readAnswerHead(x.backend, *parser, limit, timedOut);
        if (timedOut) {
            // No interim answer in time: the body goes anyway, so ask the client for it.
            if (co_await x.w.writeInterim(100, {})) co_return Outcome::done;
            x.openBodyGate();
            continue;
        }
        if (ec) {
            if (x.uploadFailed && x.r.bodyFailed()) co_return Outcome::done;  // the server answers the client
            if (x.clientGone) {
                x.w.abort();
                co_return Outcome::done;
            }
            if (retryable && !sentAnything && !parser->got_some()) co_return Outcome::retry;
            logProxyError("reading the backend's answer: " + ec.message());
            answerBadGateway(x.w);
            co_return Outcome::done;
        }
        const unsigned status = parser->get().result_int();
        if (status >= 200 || status == 101) break;
        sentAnything = true;
        if (co_await x.w.writeInterim(status, parser->get().base())) co_return Outcome::done;
        if (status == 100 && !x.bodyGateOpen) x.openBodyGate();
        parser = newParser(x.r);
    }
    if (!x.bodyGateOpen) {
        // A final answer before the body was asked for: the body is never sent.
        x.skipBody = true;
        x.openBodyGate();
    }

    auto& answer = parser->get();
    if (answer.result_int() == 101) {
        co_await switchProtocols(x, *parser);
        co_return Outcome::done;
    }

    std::vector<std::string> announcedTrailers;
    for (const auto& field : boost::make_iterator_range(answer.equal_range(http::field::trailer)))
        for (auto name : http::token_list{field.value()}) announcedTrailers.emplace_back(name);
    const bool decodeGzip = x.out.askedForGzip && beast::iequals(answer[http::field::content_encoding], "gzip");

    // Moved rather than copied: the parser needs its fields no more, except to
    // collect trailers, which relayBody takes from wherever they start.
    http::fields& headers = x.w.header();
    headers = std::move(static_cast<http::fields&>(answer));
    removeHopByHopHeaders(headers);
    if (decodeGzip) {
        headers.erase(http::field::content_encoding);
        headers.erase(http::field::content_length);
    }
    if (!announcedTrailers.empty()) {
        std::string names;
        for (const auto& name : announcedTrailers) (names.empty() ? names : names += ", ") += name;
        headers.set(http::field::trailer, names);
    }
    x.w.writeHeader(answer.result_int());
    const bool declaredLength = parser->content_length().has_value() && !decodeGzip;
    const bool flushEach = isEventStream(headers[http::field::content_type]) || !declaredLength;
    co_await relayBody(x, *parser, decodeGzip, flushEach);
    co_return Outcome::done;
}

// A client that hangs up while its answer is pending ends the exchange at
// once, rather than at the next write to it: otherwise a backend slow to
// answer, or a quiet event stream, would hold its connection and this
// coroutine for as long as it says nothing.
asio::awaitable<void> endWhenClientLeaves(Exchange& x)
{
    // After a protocol switch the tunnel reads the client itself.
    if (!x.out.upgradeProtocol.empty()) co_return;
    if (co_await x.r.watchForHangUp()) {
        x.clientGone = true;
        error_code ignored;
        x.backend.socket.close(ignored);
    }
}

asio::awaitable<Outcome> exchange(ResponseWriter& w, Request& r, BackendConnection& backend,
                                  const OutgoingRequest& out, const std::string& head)
{
    const auto executor = co_await asio::this_coro::executor;
    Exchange x{w, r, backend, out, asio::steady_timer(executor)};
    error_code ec;
    co_await asio::async_write(backend.socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        if (backend.reused && !r.hasBody() && isIdempotent(r.method())) co_return Outcome::retry;
        logProxyError("writing the request to the backend: " + ec.message());
        answerBadGateway(w);
        co_return Outcome::done;
    }

    using namespace asio::experimental::awaitable_operators;
    Outcome outcome = Outcome::done;
    if (!r.hasBody()) {
        x.uploadFinished = true;
        auto relay = [&]() -> asio::awaitable<void> {
            outcome = co_await relayAnswer(x);
            r.stopWatching();
        };
        co_await (relay() && endWhenClientLeaves(x));
    } else {
        x.bodyGate.expires_at(asio::steady_timer::time_point::max());
        x.bodyGateOpen = !r.expectsContinue();
        auto uploadThenWatch = [&]() -> asio::awaitable<void> {
            co_await uploadBody(x);
            if (x.uploadFinished) co_await endWhenClientLeaves(x);
        };
        auto relayThenStopUpload = [&]() -> asio::awaitable<void> {
            outcome = co_await relayAnswer(x);
            r.stopWatching();
            if (!x.uploadFinished) {
                // The answer is over while the body is still coming: stop it.
                x.skipBody = true;
                x.openBodyGate();
                backend.socket.close(ec);
                r.cancelRead();
            }
        };
        co_await (uploadThenWatch() && relayThenStopUpload());
    }

    // Only a connection whose exchange ended cleanly on both sides may serve another.
    const bool reusable = outcome == Outcome::done && x.answerComplete && x.answerKeepsConnection &&
                          x.uploadFinished && backend.buffer.size() == 0;
    if (!reusable) backend.socket.close(ec);
    co_return outcome;
}

}  // namespace

OutgoingRequest copyRequest(const Request& r)
{
    OutgoingRequest out;
    out.method = std::string(r.methodString());
    out.fields = static_cast<const http::fields&>(r.headers());
    auto& fields = out.fields;

    if (hasToken(fields, http::field::connection, "upgrade") && fields.count(http::field::upgrade) > 0)
        out.upgradeProtocol = std::string(fields.find(http::field::upgrade)->value());
    const bool trailersWanted = hasToken(fields, http::field::te, "trailers");

    removeHopByHopHeaders(fields);
    if (trailersWanted) fields.set(http::field::te, "trailers");
    if (!out.upgradeProtocol.empty()) {
        fields.set(http::field::connection, "Upgrade");
        fields.set(http::field::upgrade, out.upgradeProtocol);
    }

    std::string forwardedFor;
    for (const auto& field : boost::make_iterator_range(fields.equal_range("X-Forwarded-For")))
        (forwardedFor.empty() ? forwardedFor : forwardedFor += ", ") += field.value();
    (forwardedFor.empty() ? forwardedFor : forwardedFor += ", ") += clientAddress(r.remote());
    fields.set("X-Forwarded-For", forwardedFor);

    if (fields.count(http::field::accept_encoding) == 0 && fields.count(http::field::range) == 0 &&
        r.method() != http::verb::head) {
        fields.set(http::field::accept_encoding, "gzip");
        out.askedForGzip = true;
    }
    // The framing comes from the parsed request, never from what is left of
    // the client's fields: a Connection header may name Content-Length.
    fields.erase(http::field::content_length);
    if (r.chunked())
        fields.set(http::field::transfer_encoding, "chunked");
    else if (auto length = r.contentLength())
        fields.set(http::field::content_length, std::to_string(*length));
    return out;
}

void directRequest(OutgoingRequest& out, const Request& r, const BackendAddress& backend)
{
    const bool ipv6Literal = backend.host.find(':') != std::string::npos;
    out.fields.set(http::field::host,
                   (ipv6Literal ? "[" + backend.host + "]" : backend.host) + ":" + backend.port);
    if (r.target().starts_with('/')) {
        out.target = std::string(r.target());
    } else {
        out.target = r.path().empty() ? "/" : std::string(r.path());
        if (!r.query().empty()) (out.target += '?') += r.query();
    }
}

asio::awaitable<void> proxyRequest(ResponseWriter& w, Request& r, HttpTransport& transport,
                                   const BackendAddress& backend, ConnectionHandOver* handOver)
{
    OutgoingRequest out = copyRequest(r);
    directRequest(out, r, backend);
    if (!isPrintableAscii(out.upgradeProtocol)) {
        logProxyError("client tried to switch to invalid protocol " + quoteString(out.upgradeProtocol));
        answerBadGateway(w);
        co_return;
    }
    const std::string head = serializeRequestHead(out);

    // A pooled connection the backend closed meanwhile fails before any
    // answer arrives; a request that is safe to repeat then gets one more try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        error_code ec;
        BackendConnection connection = co_await transport.connect(backend.host, backend.port, ec,
                                                                  Clock::time_point::max(), handOver);
        if (ec) {
            logProxyError("dial tcp " + backend.host + ":" + backend.port + ": " + ec.message());
            answerBadGateway(w);
            co_return;
        }
        const Outcome outcome = co_await exchange(w, r, connection, out, head);
        if (connection.socket.is_open()) transport.release(std::move(connection));
        if (outcome == Outcome::done) co_return;
    }
    logProxyError("the backend closed the connection before answering");
    answerBadGateway(w);
}

}  // namespace bootgate::gateway
