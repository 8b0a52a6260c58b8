#include "gateway/answer_relay.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/range/iterator_range.hpp>

#include "gateway/relay_failure.hpp"
#include "http/checked_field.hpp"
#include "http/gzip_decoder.hpp"
#include "http/hop_by_hop.hpp"
#include "http/read_message.hpp"
#include "http/transfer_coding.hpp"
#include "runtime/first_to_end.hpp"
#include "runtime/logger.hpp"
#include "runtime/loop_check.hpp"
#include "runtime/nothrow_awaitable.hpp"
#include "runtime/splice.hpp"
#include "server/response_writer.hpp"

namespace bootgate::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

constexpr std::size_t relayBufferSize = 32 * 1024;

bool isEventStream(std::string_view contentType)
{
    auto mediaType = contentType.substr(0, contentType.find(';'));
    while (!mediaType.empty() && (mediaType.back() == ' ' || mediaType.back() == '\t')) {
        mediaType.remove_suffix(1);
    }
    while (!mediaType.empty() && (mediaType.front() == ' ' || mediaType.front() == '\t')) {
        mediaType.remove_prefix(1);
    }
    return beast::iequals(mediaType, "text/event-stream");
}

}  // namespace

AnswerRelay::AnswerRelay(server::ResponseWriter& w, RelayExchange& exchange, const OutgoingRequest& out)
    : w_(w), exchange_(exchange), out_(out)
{
}

AnswerRelay::~AnswerRelay() = default;

// Passes the interim answer in `parser` on; false when the client can no
// longer be written to.
asio::awaitable<bool> AnswerRelay::passInterim(Parser& parser)
{
    co_return !co_await w_.writeInterim(parser.get().result_int(), parser.get().base());
}

asio::awaitable<bool> AnswerRelay::awaitContinue(Clock::duration limit)
{
    for (asio::steady_timer timer(co_await asio::this_coro::executor, limit);;) {
        // A read cut short by the time limit leaves the parser as it was, to
        // be resumed by relay(). Anything else that ends it early is relay()'s
        // to find again.
        const auto ended = co_await firstToEnd(exchange_.readHead(), timer.async_wait(nothrowAwaitable));
        if (ended.index() == 1) {
            co_return !co_await w_.writeInterim(100, {});
        }
        if (ended.index() != 0 || std::get<0>(ended)) {
            co_return false;
        }
        const unsigned status = exchange_.parser().get().result_int();
        if (!client::isInterim(status)) {
            co_return false;  // the body is never asked for
        }
        if (!co_await passInterim(exchange_.parser())) {
            co_return false;
        }
        exchange_.nextAnswer();
        if (status == 100) {
            co_return true;
        }
    }
}

asio::awaitable<AnswerRelay::End> AnswerRelay::relay()
{
    assertOnOwnLoop(exchange_.stream(), "AnswerRelay::relay");
    if (w_.failed()) {
        co_return End::relayed;  // the client went while awaiting a 100
    }
    bool clientGone = false;
    error_ = co_await exchange_.readFinalHead([&](Parser& interim) -> asio::awaitable<bool> {
        clientGone = !co_await passInterim(interim);
        co_return !clientGone;
    });
    if (clientGone) {
        w_.abort();
        co_return End::relayed;
    }
    if (error_ == asio::error::operation_aborted) {
        co_return End::failed;  // the client's side ended the exchange
    }
    if (error_) {
        if (!exchange_.receivedAny()) {
            co_return End::nothingReceived;
        }
        failRelay(w_, "reading the backend's answer: " + error_.message());
        co_return End::failed;
    }
    auto& parser = exchange_.parser();
    if (parser.get().result_int() == 101) {
        co_return End::switching;
    }
    // Beast takes any three digits; a status below 100 is no answer a client could parse.
    if (parser.get().result_int() < 100) {
        failRelay(w_, "the backend's answer has an invalid status: " + std::to_string(parser.get().result_int()));
        co_return End::failed;
    }
    // A body's framing must be what the parser reads it as: chunked or by
    // length. Beast takes any list that ends in chunked for chunked alone,
    // and the codings before it would reach the client undone.
    const auto codings = http::readTransferCodings(parser.get());
    if (!parser.is_done() && codings != http::TransferCodings::none && codings != http::TransferCodings::chunked) {
        failRelay(w_, "the backend's answer has a Transfer-Encoding other than chunked: " +
                          quoteString(parser.get()[beast::http::field::transfer_encoding]));
        co_return End::failed;
    }
    co_await relayFinal();
    co_return End::relayed;
}

asio::awaitable<void> AnswerRelay::relayFinal()
{
    auto& answer = exchange_.parser().get();
    // Announced trailers go on as the backend listed them, line by line, so
    // that no list grows past what a field holds.
    std::vector<std::string> announcedTrailers;
    for (const auto& field : boost::make_iterator_range(answer.equal_range(beast::http::field::trailer))) {
        announcedTrailers.emplace_back(field.value());
    }
    const bool decodeGzip = out_.askedForGzip && beast::iequals(answer[beast::http::field::content_encoding], "gzip");

    // Moved rather than copied: the parser needs its fields no more, except to
    // collect trailers, which relayBody takes from wherever they start.
    beast::http::fields& headers = w_.header();
    headers = std::move(static_cast<beast::http::fields&>(answer));
    http::removeHopByHopHeaders(headers);
    // One framing decision: the head says what the parser reads the body
    // as, a single Content-Length when it has one (never a repeated value,
    // nor dropped because the backend named it in Connection), and nothing
    // the writer could take for a length otherwise.
    headers.erase(beast::http::field::content_length);
    if (decodeGzip) {
        headers.erase(beast::http::field::content_encoding);
    } else if (const auto length = exchange_.parser().content_length()) {
        headers.set(beast::http::field::content_length, std::to_string(*length));
    }
    for (const auto& names : announcedTrailers) {
        if (!http::addField(headers, "Trailer", names)) {
            co_return failRelay(w_, "announcing the backend's trailers");
        }
    }
    w_.setStatus(answer.result_int());
    const bool declaredLength = exchange_.parser().content_length().has_value() && !decodeGzip;
    const bool flushEach = isEventStream(headers[beast::http::field::content_type]) || !declaredLength;
    // A streamed answer whose head needs nothing from its body goes out at
    // once: a long poll or a quiet event stream must look open to the client
    // before its first event.
    if (flushEach && !exchange_.parser().is_done() && !w_.headAwaitsBody() && co_await w_.flush()) {
        co_return w_.abort();
    }
    co_await relayBody(decodeGzip, flushEach);
}

// Streams the body of a final answer to the client, decoding gzip when the
// relay asked for it, flushing each piece when the client must see it at once,
// then its trailers.
asio::awaitable<void> AnswerRelay::relayBody(bool decodeGzip, bool flushEach)
{
    auto& parser = exchange_.parser();
    const auto remaining = parser.content_length_remaining();
    if (!decodeGzip && !parser.is_done() && remaining && *remaining >= spliceMinimum) {
        co_return co_await spliceBody(*remaining);
    }
    const std::size_t fieldsBeforeBody = std::distance(parser.get().begin(), parser.get().end());
    // On the heap and no larger than the body: most answers are small, and a
    // coroutine frame holding whole pieces costs every exchange a large block.
    const std::size_t pieceSize =
        remaining ? std::clamp<std::uint64_t>(*remaining, 1, relayBufferSize) : relayBufferSize;
    const bool whole = co_await copyBody(pieceSize, decodeGzip, flushEach);
    if (!whole) {
        co_return;
    }
    if (!passTrailers(fieldsBeforeBody)) {
        co_return failRelay(w_, "passing the backend's trailers on");
    }
    readToItsEnd_ = true;
    drained_ = exchange_.lastReadDrained();
}

// Gzip decoding on the way: the decoder and the room its output goes through.
struct AnswerRelay::Gunzip {
    http::GzipDecoder decoder;
    std::vector<char> decoded = std::vector<char>(relayBufferSize);
};

// Reads the body piece by piece and passes each on, to its end (true), or
// until the client goes, the backend fails or its gzip does (the answer then
// aborted or failed).
asio::awaitable<bool> AnswerRelay::copyBody(std::size_t pieceSize, bool decodeGzip, bool flushEach)
{
    std::vector<char> piece(pieceSize);
    std::optional<Gunzip> gunzip;
    if (decodeGzip) {
        gunzip.emplace();
    }
    while (!exchange_.parser().is_done()) {
        // Never less room than a head read has, even for the last few bytes of a body: a read that
        // then comes back short shows the kernel drained behind the answer, and spares the release
        // its own look (client::ExchangeEnd::drained). Bytes past the body stay in the buffer.
        const auto [ec, received] =
            co_await exchange_.readBodyPiece(asio::buffer(piece), std::max(piece.size(), RelayExchange::headReadSize));
        if (received > 0) {
            const std::string_view data(piece.data(), received);
            Passed passed = Passed::on;
            if (gunzip) {
                passed = co_await passDecoded(*gunzip, data, flushEach);
            } else {
                passed = co_await deliver(data, flushEach);
            }
            if (passed == Passed::clientGone) {
                w_.abort();
                co_return false;
            }
            if (passed == Passed::undecodable) {
                failRelay(w_, "decoding the backend's gzip body: " + gunzip->decoder.error());
                co_return false;
            }
        }
        if (ec == asio::error::operation_aborted) {
            w_.abort();  // the client's side ended the exchange
            co_return false;
        }
        if (ec) {
            failRelay(w_, "reading the backend's body: " + ec.message());
            co_return false;
        }
    }
    if (gunzip && !gunzip->decoder.finish()) {
        failRelay(w_, "decoding the backend's gzip body: " + gunzip->decoder.error());
        co_return false;
    }
    co_return true;
}

// Writes body bytes on to the client, flushed when it must see them at once.
// A client that can no longer be written to has gone: its answer is
// abandoned, which is no failure of the backend's. (The writes are awaited as
// statements: with an await in an if's condition here, g++ 12 left the
// coroutine stack pointing at a finished frame.)
asio::awaitable<AnswerRelay::Passed> AnswerRelay::deliver(std::string_view data, bool flushEach)
{
    error_code ec = co_await w_.write(data);
    if (!ec && flushEach) {
        ec = co_await w_.flush();
    }
    co_return ec ? Passed::clientGone : Passed::on;
}

// One piece of a gzip body, decoded and delivered as far as it goes.
asio::awaitable<AnswerRelay::Passed> AnswerRelay::passDecoded(Gunzip& gunzip, std::string_view data, bool flushEach)
{
    gunzip.decoder.feed(data);
    while (const std::size_t n = gunzip.decoder.decode(gunzip.decoded)) {
        const Passed passed = co_await deliver({gunzip.decoded.data(), n}, flushEach);
        if (passed == Passed::clientGone) {
            co_return passed;
        }
    }
    co_return gunzip.decoder.failed() ? Passed::undecodable : Passed::on;
}

// The trailers the parser took after the body's fields, onto the client's answer.
bool AnswerRelay::passTrailers(std::size_t fieldsBeforeBody)
{
    auto& answer = exchange_.parser().get();
    auto field = answer.begin();
    std::advance(field, fieldsBeforeBody);
    for (; field != answer.end(); ++field) {
        if (!http::addField(w_.trailers(), field->name_string(), field->value())) {
            return false;
        }
    }
    return true;
}

// A body of declared length that goes to the client as it came: what
// arrived with the head, then the rest read by the client's writer straight
// from the backend's socket (spliced in the kernel where its framing lets it).
// The parser is left behind: the body's end is its length.
asio::awaitable<void> AnswerRelay::spliceBody(std::uint64_t length)
{
    auto& buffer = exchange_.buffer();
    const auto early = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length));
    if (early > 0) {
        if (co_await w_.write(std::string_view(static_cast<const char*>(buffer.data().data()), early))) {
            co_return w_.abort();
        }
        buffer.consume(early);
    }
    switch (co_await w_.spliceFrom(exchange_.stream(), length - early)) {
    case SpliceEnd::done: break;
    case SpliceEnd::sourceEnded: co_return failRelay(w_, "reading the backend's body: unexpected end of stream");
    case SpliceEnd::sourceFailed: co_return failRelay(w_, "reading the backend's body: the connection failed");
    case SpliceEnd::sinkFailed:
    case SpliceEnd::cancelled:
    case SpliceEnd::unsupported: co_return w_.abort();
    }
    readToItsEnd_ = true;
}

}  // namespace bootgate::gateway
