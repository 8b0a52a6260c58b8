// One relayed exchange, in phases that each own what they use of the two
// sockets:
//   1. the head goes to the backend (backend writer);
//   2. for a client that expects 100 Continue, the answer side alone until
//      the body may come (backend reader, client writer);
//   3. the body goes up (client reader, backend writer) while the answer comes
//      down (backend reader, client writer); whichever side ends the exchange
//      cancels the other through the awaitable operator and waits for it;
//   4. after a 101, the tunnel takes both sockets whole.
#include "gateway/reverse_proxy.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client/connection_attempts.hpp"
#include "client/transport.hpp"
#include "gateway/answer_relay.hpp"
#include "gateway/relay_failure.hpp"
#include "gateway/tunnel.hpp"
#include "http/chunk_header.hpp"
#include "http/logger.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace bootgate::gateway {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t uploadBufferSize = 32 * 1024;
constexpr std::size_t maxReplayedBodyBytes = 64 * 1024;
constexpr auto continueWait = std::chrono::seconds(1);

enum class Outcome { done, retry };

enum class ClientSide {
    bodySent,        // the whole body went up
    backendRefused,  // the backend stopped taking the body; its answer may still come
    bodyBroke,       // the client's body was malformed or cut off
    hungUp,          // the client closed its connection
};

// The body bytes taken from the client so far, kept while they are few, so
// that a request retried on a fresh connection can send them again: a
// backend may close a reused connection just after the check that it is
// still open, and the upload starts taking the body at once.
struct TakenBody {
    std::string bytes;
    bool whole = true;  // every byte taken is in `bytes`

    void keep(std::string_view piece)
    {
        if (!whole) return;
        if (bytes.size() + piece.size() > maxReplayedBodyBytes) {
            whole = false;
            std::string().swap(bytes);
            return;
        }
        bytes += piece;
    }
};

asio::awaitable<error_code> sendPiece(tcp::socket& backend, std::string_view piece, bool chunked)
{
    error_code ec;
    if (chunked) {
        std::string header = chunkHeader(piece.size());
        std::array<asio::const_buffer, 3> buffers{asio::buffer(header), asio::buffer(piece), asio::buffer("\r\n", 2)};
        co_await asio::async_write(backend, buffers, asio::redirect_error(asio::use_awaitable, ec));
    } else {
        co_await asio::async_write(backend, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return ec;
}

// Only a reused connection is ever retried, so only its upload keeps what it takes.
asio::awaitable<ClientSide> uploadBody(Request& r, client::BackendConnection& backend, TakenBody& taken)
{
    if (!backend.reused) taken.whole = false;
    const bool chunked = r.chunked();
    // What an earlier attempt took goes again first.
    if (!taken.bytes.empty() && co_await sendPiece(backend.socket, taken.bytes, chunked))
        co_return ClientSide::backendRefused;
    const auto length = r.contentLength();
    std::vector<char> piece(length ? std::clamp<std::uint64_t>(*length, 1, uploadBufferSize) : uploadBufferSize);
    error_code ec;
    for (;;) {
        const std::size_t received = co_await r.readBody(asio::buffer(piece), ec);
        if (ec) co_return ClientSide::bodyBroke;
        if (received == 0) break;
        const std::string_view data(piece.data(), received);
        taken.keep(data);
        if (co_await sendPiece(backend.socket, data, chunked)) co_return ClientSide::backendRefused;
    }
    if (chunked)
        co_await asio::async_write(backend.socket, asio::buffer("0\r\n\r\n", 5),
                                   asio::redirect_error(asio::use_awaitable, ec));
    co_return ec ? ClientSide::backendRefused : ClientSide::bodySent;
}

// The client's side of phase 3: its body, if it is to go up, then a watch
// for a hang-up, so that a backend slow to answer, or a quiet event stream,
// does not hold its connection for a client that has gone. `sent` says,
// once the phase is over, whether the body went up whole. Cancelled by the
// answer's end: Asio then throws at its next wait, which the operator that
// cancelled it drops, so nothing new starts on the client's socket.
asio::awaitable<ClientSide> clientSide(Request& r, client::BackendConnection& backend, bool sendBody, TakenBody& taken,
                                       bool& sent)
{
    if (sendBody) {
        const ClientSide uploaded = co_await uploadBody(r, backend, taken);
        if (uploaded == ClientSide::bodyBroke) co_return uploaded;
        sent = uploaded == ClientSide::bodySent;
    }
    co_await r.waitForHangUp();
    co_return ClientSide::hungUp;
}

// `reusable` says, when it is done, whether the connection may serve another exchange.
asio::awaitable<Outcome> exchange(ResponseWriter& w, Request& r, client::BackendConnection& backend,
                                  const OutgoingRequest& out, const std::string& head, TakenBody& taken, bool& reusable)
{
    using namespace asio::experimental::awaitable_operators;
    RelayExchange exchange(backend.socket, backend.buffer, backend.reused, client::maxAnswerHeadBytes,
                           r.method() == http::verb::head);
    // A request whose connection went stale can go again as it is while
    // every body byte taken from the client is kept.
    const auto mayRetry = [&] { return exchange.failedAsStale() && taken.whole; };

    if (const auto ec = co_await exchange.sendHead(head)) {
        if (mayRetry()) co_return Outcome::retry;
        logProxyError("writing the request to the backend: " + ec.message());
        answerBadGateway(w);
        co_return Outcome::done;
    }

    AnswerRelay answer(w, exchange, out);
    // What the head declares: a retry sends again what an earlier attempt took.
    const bool hasBody = r.chunked() || r.contentLength().value_or(0) > 0;
    bool sendBody = hasBody;
    if (sendBody && r.expectsContinue() && r.bodyBytesRead() == 0)
        sendBody = co_await answer.awaitContinue(continueWait);

    bool bodySent = !hasBody;
    const auto ended = co_await (clientSide(r, backend, sendBody, taken, bodySent) || answer.relay());

    if (ended.index() == 0) {
        // The client broke off its body or went away: its answer, if begun, is never completed.
        if (std::get<0>(ended) == ClientSide::hungUp || w.committed()) w.abort();
        co_return Outcome::done;
    }
    switch (std::get<1>(ended)) {
    case AnswerRelay::End::nothingReceived:
        if (mayRetry()) co_return Outcome::retry;
        logProxyError("reading the backend's answer: " + answer.error().message());
        answerBadGateway(w);
        co_return Outcome::done;
    case AnswerRelay::End::switching: {
        // Both sockets are free now; the body, if any, must have gone up whole.
        if (!bodySent) {
            logProxyError("backend switched protocols before the request body was sent");
            answerBadGateway(w);
            co_return Outcome::done;
        }
        if (!co_await answer.acceptSwitch()) co_return Outcome::done;
        auto& client = w.takeOver();
        co_await tunnel(client.socket, client.buffer, backend.socket, backend.buffer);
        co_return Outcome::done;
    }
    case AnswerRelay::End::relayed:
        if (answer.leftConnectionReusable() && bodySent && !w.failed() && backend.buffer.size() == 0) reusable = true;
        co_return Outcome::done;
    case AnswerRelay::End::failed: co_return Outcome::done;
    }
    co_return Outcome::done;
}

}  // namespace

asio::awaitable<void> proxyRequest(ResponseWriter& w, Request& r, client::HttpTransport& transport,
                                   const BackendSettings& backend, client::ConnectionHandOver* handOver)
{
    const ClientRequestHead in{r.headers(), r.method(),  r.methodString(),  r.target(), r.path(),
                               r.query(),   r.chunked(), r.contentLength(), r.remote()};
    OutgoingRequest out = copyRequest(in);
    directRequest(out, in, backend);
    if (!isPrintableProtocolName(out.upgradeProtocol)) {
        logProxyError("client tried to switch to invalid protocol " + quoteString(out.upgradeProtocol));
        answerBadGateway(w);
        co_return;
    }
    const std::string head = serializeRequestHead(out);

    TakenBody taken;
    client::ConnectionAttempts attempts(transport, backend.host, backend.port, Clock::time_point::max(), handOver);
    error_code ec;
    while (auto connection = co_await attempts.next(ec)) {
        bool reusable = false;
        const Outcome outcome = co_await exchange(w, r, *connection, out, head, taken, reusable);
        if (reusable)
            transport.release(std::move(*connection));
        else
            connection->socket.close();
        if (outcome == Outcome::done) co_return;
    }
    if (ec)
        logProxyError("dial tcp " + backend.host + ":" + backend.port + ": " + ec.message());
    else
        logProxyError("the backend closed the connection before answering");
    answerBadGateway(w);
}

}  // namespace bootgate::gateway
