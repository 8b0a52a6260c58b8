// One relayed exchange, in phases that each own what they use of the two
// sockets:
//   1. the head goes to the backend (backend writer);
//   2. for a client that expects 100 Continue, the answer side alone until
//      the body may come (backend reader, client writer);
//   3. the body goes up (client reader, backend writer) while the answer comes
//      down (backend reader, client writer); whichever side ends first, however
//      it ends, decides, and the other is cancelled and waited for
//      (firstToEnd). Without a body to send, the client's side is only a watch
//      for its hang-up, a pending wait that closes the backend's socket;
//   4. after a 101, the tunnel takes both sockets whole.
// Every failure on the backend's side, and any exception that escapes a
// phase (caught around each attempt, or handed over by firstToEnd as an
// outcome), ends in failRelay.
#include "gateway/reverse_proxy.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <variant>
#include <vector>

#include <boost/asio/write.hpp>

#include "client/connection_attempts.hpp"
#include "client/resend_rule.hpp"
#include "client/transport.hpp"
#include "gateway/answer_relay.hpp"
#include "gateway/protocol_switch.hpp"
#include "gateway/relay_failure.hpp"
#include "gateway/tunnel.hpp"
#include "http/chunk_header.hpp"
#include "runtime/first_to_end.hpp"
#include "runtime/nothrow_awaitable.hpp"
#include "runtime/unexpected_failure.hpp"
#include "server/request.hpp"
#include "server/response_writer.hpp"

namespace bootgate::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t uploadBufferSize = 32 * 1024;
constexpr std::size_t maxReplayedBodyBytes = 64 * 1024;
constexpr auto continueWait = std::chrono::seconds(1);

enum class Outcome { done, retry };

struct AttemptEnd {
    Outcome outcome = Outcome::done;
    client::ExchangeEnd exchange = {};  // how it ended, for the release to judge the connection by
};

enum class ClientSide {
    bodySent,        // the whole body went up
    backendRefused,  // the backend stopped taking the body; its answer may still come
    bodyBroke,       // the client's body was malformed or cut off
    hungUp,          // the client closed its connection
};

// The request's body as the attempts upload it. Kept outside the phases'
// frames, so that it stays true when a phase ends by cancellation.
struct Upload {
    // The body bytes taken from the client so far, kept while they are few,
    // so that a request sent again on a fresh connection can send them again:
    // a backend may close a reused connection just after the check that it
    // is still open, and the upload starts taking the body at once.
    std::string bytes;
    bool whole = true;  // every byte taken is in `bytes`
    bool sent = false;  // this attempt sent the whole body

    void keep(std::string_view piece)
    {
        if (!whole) {
            return;
        }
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
    if (chunked) {
        std::string header = http::chunkHeader(piece.size());
        std::array<asio::const_buffer, 3> buffers{asio::buffer(header), asio::buffer(piece), asio::buffer("\r\n", 2)};
        const auto [ec, written] = co_await asio::async_write(backend, buffers, nothrowAwaitable);
        co_return ec;
    }
    const auto [ec, written] = co_await asio::async_write(backend, asio::buffer(piece), nothrowAwaitable);
    co_return ec;
}

std::optional<ClientSide> spliced(server::Request::BodySplice splice)
{
    switch (splice) {
    case server::Request::BodySplice::sent: return ClientSide::bodySent;
    case server::Request::BodySplice::clientFailed: return ClientSide::bodyBroke;
    case server::Request::BodySplice::sinkFailed:
    case server::Request::BodySplice::cancelled: return ClientSide::backendRefused;
    case server::Request::BodySplice::notTaken: return std::nullopt;
    }
    return std::nullopt;
}

// Only a reused connection is ever sent on again, so only its upload keeps what it takes.
asio::awaitable<ClientSide> uploadBody(server::Request& r, client::OutboundConnection& backend, Upload& upload)
{
    if (!backend.reused) {
        upload.whole = false;
    }
    const bool chunked = r.chunked();
    // What an earlier attempt took goes again first.
    if (!upload.bytes.empty() && co_await sendPiece(backend.socket, upload.bytes, chunked)) {
        co_return ClientSide::backendRefused;
    }
    const auto length = r.contentLength();
    std::vector<char> piece(length ? std::clamp<std::uint64_t>(*length, 1, uploadBufferSize) : uploadBufferSize);
    for (;;) {
        // Nothing is kept to be sent again: the rest of a long body need not pass through here.
        if (!upload.whole) {
            if (const auto end = spliced(co_await r.spliceBodyTo(backend.socket))) {
                co_return *end;
            }
        }
        const auto [ec, received] = co_await r.readBody(asio::buffer(piece));
        if (ec) {
            co_return ClientSide::bodyBroke;
        }
        if (received == 0) {
            break;
        }
        const std::string_view data(piece.data(), received);
        upload.keep(data);
        if (co_await sendPiece(backend.socket, data, chunked)) {
            co_return ClientSide::backendRefused;
        }
    }
    if (chunked) {
        const auto [ec, written] =
            co_await asio::async_write(backend.socket, asio::buffer("0\r\n\r\n", 5), nothrowAwaitable);
        if (ec) {
            co_return ClientSide::backendRefused;
        }
    }
    co_return ClientSide::bodySent;
}

// The client's side of phase 3: its body, then a watch for a hang-up, so
// that a backend slow to answer, or a quiet event stream, does not hold its
// connection for a client that has gone.
asio::awaitable<ClientSide> clientSide(server::Request& r, client::OutboundConnection& backend, Upload& upload)
{
    const ClientSide uploaded = co_await uploadBody(r, backend, upload);
    if (uploaded == ClientSide::bodyBroke) {
        co_return uploaded;
    }
    upload.sent = uploaded == ClientSide::bodySent;
    co_await r.waitForHangUp();
    co_return ClientSide::hungUp;
}

// Phase 3 without a body to send: only a watch for the client's hang-up runs
// beside the answer, a pending wait that ends the exchange by closing the
// backend's socket, which ends whatever the answer waits for. None when the
// client hung up.
asio::awaitable<std::optional<AnswerRelay::End>> answerWatchingClient(server::ResponseWriter& w, server::Request& r,
                                                                      client::OutboundConnection& backend,
                                                                      AnswerRelay& answer)
{
    const server::HangUpWatch watch = r.watchForHangUp([&] {
        w.abort();
        error_code ignored;
        backend.socket.close(ignored);
    });
    const AnswerRelay::End end = co_await answer.relay();
    if (watch.hungUp()) {
        co_return std::nullopt;
    }
    co_return end;
}

// Phase 3 with a body: the upload beside the answer; none when the client's
// side ended the exchange.
asio::awaitable<std::optional<AnswerRelay::End>> answerBesideUpload(server::ResponseWriter& w, server::Request& r,
                                                                    client::OutboundConnection& backend,
                                                                    AnswerRelay& answer, Upload& upload)
{
    const auto ended = co_await firstToEnd(clientSide(r, backend, upload), answer.relay());
    if (const auto* failure = std::get_if<std::exception_ptr>(&ended)) {
        failRelay(w, "unexpected failure: " + describeUnexpectedFailure(*failure));
        co_return std::nullopt;
    }
    if (ended.index() == 0) {
        // The client broke off its body or went away: its answer, if begun, is never completed.
        if (std::get<0>(ended) == ClientSide::hungUp || w.committed()) {
            w.abort();
        }
        co_return std::nullopt;
    }
    co_return std::get<1>(ended);
}

// Phase 4: the switch the backend answered with, if the client asked for
// it, and then the tunnel, which takes both connections.
asio::awaitable<void> switchProtocols(server::ResponseWriter& w, client::OutboundConnection& backend,
                                      RelayExchange& exchange, const OutgoingRequest& out, bool bodySent)
{
    const auto& switched = exchange.parser().get();
    if (const auto refused = refuseSwitch(out.upgradeProtocol, switched[beast::http::field::upgrade], bodySent)) {
        co_return failRelay(w, *refused);
    }
    w.header() = static_cast<const beast::http::fields&>(switched);
    w.setStatus(101);
    if (co_await w.flush()) {
        co_return;
    }
    if (auto client = w.release()) {
        co_await tunnel(std::move(client->socket), std::move(client->buffer), backend.socket, backend.buffer);
    }
}

// One attempt on `backend`, phase by phase.
asio::awaitable<AttemptEnd> attempt(server::ResponseWriter& w, server::Request& r, client::OutboundConnection& backend,
                                    const OutgoingRequest& out, const std::string& head, Upload& upload)
{
    RelayExchange exchange(backend.socket, backend.buffer, backend.reused, client::maxAnswerHeadBytes,
                           r.method() == beast::http::verb::head);
    const auto maySendAgain = [&] { return client::mayResend(r.method(), upload.whole, exchange.progress()); };

    if (const auto ec = co_await exchange.sendHead(head)) {
        if (maySendAgain()) {
            co_return AttemptEnd{Outcome::retry};
        }
        failRelay(w, "writing the request to the backend: " + ec.message());
        co_return AttemptEnd{};
    }

    AnswerRelay answer(w, exchange, out);
    // What the head declares: an attempt after another sends again what that one took.
    const bool hasBody = r.chunked() || r.contentLength().value_or(0) > 0;
    upload.sent = !hasBody;
    bool sendBody = hasBody;
    if (sendBody && r.expectsContinue() && r.bodyBytesRead() == 0) {
        sendBody = co_await answer.awaitContinue(continueWait);
    }
    const auto end = sendBody ? co_await answerBesideUpload(w, r, backend, answer, upload)
                              : co_await answerWatchingClient(w, r, backend, answer);
    if (!end) {
        co_return AttemptEnd{};
    }
    switch (*end) {
    case AnswerRelay::End::nothingReceived:
        if (maySendAgain()) {
            co_return AttemptEnd{Outcome::retry};
        }
        failRelay(w, "reading the backend's answer: " + answer.error().message());
        co_return AttemptEnd{};
    case AnswerRelay::End::switching: co_await switchProtocols(w, backend, exchange, out, upload.sent); break;
    case AnswerRelay::End::relayed:
        co_return AttemptEnd{Outcome::done,
                             client::ExchangeEnd{upload.sent, answer.readToItsEnd() && !w.failed(),
                                                 exchange.parser().keep_alive(), answer.drainedAtItsEnd()}};
    case AnswerRelay::End::failed: break;
    }
    co_return AttemptEnd{};
}

}  // namespace

asio::awaitable<void> proxyRequest(server::ResponseWriter& w, server::Request& r, client::HttpTransport& transport,
                                   const BackendSettings& settings, client::ConnectionHandOver* handOver)
{
    const ClientRequestHead in{r.headers(), r.method(),  r.methodString(),  r.target(), r.path(),
                               r.query(),   r.chunked(), r.contentLength(), r.remote()};
    auto out = copyRequest(in);
    if (!out) {
        // Fields the relay joins from the client's are too long together.
        w.setStatus(431);
        co_await w.write("431 Request Header Fields Too Large");
        co_return;
    }
    directRequest(*out, in, settings);
    if (const auto refused = refuseRequestedSwitch(out->upgradeProtocol)) {
        failRelay(w, *refused);
        co_return;
    }
    const std::string head = serializeRequestHead(*out);

    Upload upload;
    const auto reuse = client::mayReuseConnection(r.method()) ? client::Reuse::allowed : client::Reuse::never;
    client::ConnectionAttempts attempts(transport, settings.host, settings.port, reuse, Clock::time_point::max(),
                                        handOver);
    for (;;) {
        auto [ec, connection] = co_await attempts.next();
        if (!connection) {
            failRelay(w, ec ? "dial tcp " + settings.host + ":" + settings.port + ": " + ec.message()
                            : std::string("the backend closed the connection before answering"));
            co_return;
        }
        AttemptEnd ended;
        try {
            ended = co_await attempt(w, r, *connection, *out, head, upload);
        } catch (...) {
            // Whatever phase it escaped from, it fails this exchange alone.
            failRelay(w, "unexpected failure: " + describeUnexpectedFailure(std::current_exception()));
        }
        transport.release(std::move(*connection), ended.exchange);
        if (ended.outcome == Outcome::done) {
            co_return;
        }
    }
}

}  // namespace bootgate::gateway
