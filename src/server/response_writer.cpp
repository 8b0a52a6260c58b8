/*
 * Writes one HTTP/1 answer to a client's socket, holding its first body bytes in pending_ so that
 * a short answer can leave together with its head. A write beyond that limit, a flush, a splice or
 * finish() runs commit(), which settles the header fields and the framing. Later body bytes are
 * framed according to framing_ and charged against remaining_ when a length was declared. A failed
 * write sets broken_, after which further body bytes are refused. finish() comes last: it ends the
 * body and settles whether the connection can be kept.
 */
#include "server/response_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <tuple>
#include <vector>

#include <boost/asio/write.hpp>

#include "http/chunk_header.hpp"
#include "http/content_sniff.hpp"
#include "http/http_date.hpp"
#include "http/message_head.hpp"
#include "runtime/loop_check.hpp"
#include "runtime/nothrow_awaitable.hpp"
#include "server/socket_loan.hpp"

namespace bootgate::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Interim answers, 204 and 304 end with their head; the client would take bytes after it for the
// start of the next answer.
bool bodyAllowedForStatus(unsigned status)
{
    return status >= 200 && status != 204 && status != 304;
}

constexpr std::string_view crlf = "\r\n";

}  // namespace

ResponseWriter::ResponseWriter(InboundConnection& connection, unsigned requestVersion, bool headRequest, bool keepAlive)
    : connection_(connection), requestVersion_(requestVersion), headRequest_(headRequest), keepAlive_(keepAlive)
{
}

// The first status wins. A later call is ignored, also when the status is the 200 that write()
// filled in.
void ResponseWriter::setStatus(unsigned status)
{
    if (!status_ && !committed_) {
        status_ = status;
    }
}

// Discards an answer whose head has not gone out, with its fields, trailers and held body, and
// overrides the earlier status, which setStatus() would leave alone.
void ResponseWriter::replaceUncommitted(unsigned status)
{
    if (committed_) {
        return;
    }
    header_.clear();
    trailers_.clear();
    // The swap gives the string's memory back, which clear() need not do.
    std::string().swap(pending_);
    status_ = status;
}

asio::awaitable<error_code> ResponseWriter::write(std::string_view data)
{
    return write(asio::buffer(data));
}

// Body bytes are held in pending_ while the total stays within smallBodyLimit, sent along with the
// head when they would exceed it, and sent on their own once the head is out. Success therefore
// does not mean that they have reached the socket.
asio::awaitable<error_code> ResponseWriter::write(asio::const_buffer data)
{
    if (broken_) {
        co_return asio::error::broken_pipe;
    }
    if (!status_) {
        status_ = 200;
    }
    if (!bodyAllowedForStatus(status_)) {
        co_return asio::error::operation_not_supported;
    }
    if (data.size() == 0) {
        co_return error_code{};
    }
    if (!committed_) {
        if (pending_.size() + data.size() <= smallBodyLimit) {
            pending_.append(static_cast<const char*>(data.data()), data.size());
            co_return error_code{};
        }
        co_return co_await commit(data, false);
    }
    // `data` lives in this coroutine's frame, so the span of one stays valid while the send is
    // suspended.
    co_return co_await sendBody({&data, 1});
}

// Sends the head with whatever is held. The body's full length is unknown at this point, so unless
// one was declared, the rest is chunked or, for HTTP/1.0, ended by closing. Once committed,
// nothing is held back and there is nothing to do.
asio::awaitable<error_code> ResponseWriter::flush()
{
    if (broken_) {
        co_return asio::error::broken_pipe;
    }
    if (!committed_) {
        co_return co_await commit({}, false);
    }
    co_return error_code{};
}

bool ResponseWriter::trailersAnnounced() const
{
    return header_.count(beast::http::field::trailer) > 0;
}

// Settles how the client finds the end of the body. In order: no body for this status, a valid
// declared length, a length computed because the body is complete (`final`), chunks, and closing
// the connection. Any Transfer-Encoding set earlier is dropped first, so that it cannot contradict
// the choice.
void ResponseWriter::chooseFraming(std::size_t bodyBytesKnown, bool final)
{
    header_.erase(beast::http::field::transfer_encoding);
    if (!bodyAllowedForStatus(status_)) {
        // A 304 may keep its Content-Length, which describes the body a 200 would have had.
        if (status_ != 304) {
            header_.erase(beast::http::field::content_length);
        }
        framing_ = Framing::none;
        return;
    }
    if (auto declared = header_.find(beast::http::field::content_length); declared != header_.end()) {
        std::uint64_t length = 0;
        auto value = declared->value();
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        // The whole value has to be a number that fits: "12x" stops early and "-1" does not parse
        // as unsigned. Such a field is dropped and the framing chosen as if none had been
        // declared.
        if (ec == std::errc{} && end == value.data() + value.size()) {
            framing_ = Framing::length;
            remaining_ = length;
            return;
        }
        header_.erase(beast::http::field::content_length);
    }
    // Trailers travel behind the last chunk, so announcing them rules out a computed length even
    // when the whole body is known.
    if (final && !trailersAnnounced()) {
        // A HEAD answer without any body written does not show how long the GET answer would be,
        // so it makes no claim of zero.
        if (!headRequest_ || bodyBytesKnown > 0) {
            header_.set(beast::http::field::content_length, std::to_string(bodyBytesKnown));
        }
        framing_ = Framing::length;
        remaining_ = bodyBytesKnown;
    } else if (requestVersion_ >= 11) {
        header_.set(beast::http::field::transfer_encoding, "chunked");
        framing_ = Framing::chunked;
    } else {
        framing_ = Framing::close;
        // A HEAD answer ends with its head, so the connection need not close to mark the end.
        if (!headRequest_) {
            keepAlive_ = false;
        }
    }
}

void ResponseWriter::serializeHead(std::string& out) const
{
    http::appendStatusLine(out, status_);
    http::appendFields(out, header_);
    out += crlf;
}

// Sends the head with pending_ and `more` behind it in one gathered write. With `final` these
// bytes are the whole body: 300 held and nothing more gives "Content-Length: 300", provided no
// length was declared and no trailers were announced.
asio::awaitable<error_code> ResponseWriter::commit(asio::const_buffer more, bool final)
{
    // Asked before committed_ is set, as headAwaitsBody() is false from then on.
    const bool sniff = headAwaitsBody();
    // Set before the write suspends, so that an interim answer requested meanwhile is refused
    // instead of following the final head.
    committed_ = true;
    if (!status_) {
        status_ = 200;
    }
    // A 1xx status, 101 included, goes out with the fields as they were set; no date, framing or
    // connection field is added.
    const bool interim = status_ < 200;
    const std::size_t bodyBytes = pending_.size() + more.size();

    if (!interim) {
        if (header_.count(beast::http::field::date) == 0) {
            header_.set(beast::http::field::date, http::currentHttpDate());
        }
        if (sniff && bodyBytes > 0) {
            // The sample follows the order on the wire: held bytes first, topped up from `more` if
            // they are too few.
            std::string sample = pending_.substr(0, http::sniffLength);
            if (sample.size() < http::sniffLength) {
                sample.append(static_cast<const char*>(more.data()),
                              std::min(more.size(), http::sniffLength - sample.size()));
            }
            header_.set(beast::http::field::content_type, http::sniffContentType(sample));
        }
        // Has to come before the Connection field is set, because choosing to end the body by
        // closing clears keepAlive_.
        chooseFraming(bodyBytes, final);
        if (!keepAlive_) {
            header_.set(beast::http::field::connection, "close");
        } else if (requestVersion_ < 11) {
            header_.set(beast::http::field::connection, "keep-alive");
        }
    }

    std::string head;
    head.reserve(256);
    serializeHead(head);

    const std::array<asio::const_buffer, 2> body{asio::buffer(pending_), more};
    const error_code ec = co_await sendFramed(head, body);
    // Emptied only after the write, whose buffers point into pending_.
    pending_.clear();
    pending_.shrink_to_fit();
    if (!ec && status_ == 101) {
        upgraded_ = true;
    }
    co_return ec;
}

// Once a piece has committed the head, those after it go out in a single gathered write.
asio::awaitable<error_code> ResponseWriter::writeGathered(std::span<const asio::const_buffer> pieces)
{
    // Until the head is out, write() holds small bodies back or sends the head
    // with the piece that commits it.
    for (; !pieces.empty() && !committed_; pieces = pieces.subspan(1)) {
        if (auto ec = co_await write(pieces.front())) {
            co_return ec;
        }
    }
    if (pieces.empty()) {
        co_return error_code{};
    }
    co_return co_await sendBody(pieces);
}

// Like writeGathered(), but the body is written while the socket is lent to `lane`. The head goes
// out beforehand, so not even small pieces are held in pending_. Without a lane, or with no bytes
// to send, it falls back to writeGathered().
asio::awaitable<error_code> ResponseWriter::writeGatheredOn(const asio::any_io_executor& lane,
                                                            std::span<const asio::const_buffer> pieces)
{
    if (!broken_ && !committed_) {
        if (auto ec = co_await commit({}, false)) {
            co_return ec;
        }
    }
    if (!lane || broken_ || headRequest_ || framing_ == Framing::none || asio::buffer_size(pieces) == 0) {
        co_return co_await writeGathered(pieces);
    }
    Framed framed;
    // Framing is laid out before the loan, so remaining_ is charged here and not from the lane.
    if (auto ec = frame({}, pieces, framed)) {
        co_return ec;
    }
    assertOnOwnLoop(connection_.socket, "ResponseWriter::writeGatheredOn");
    // `framed` stays in this coroutine's frame until the loan ends, so the lent task may refer to
    // it; it touches nothing else of the writer.
    const error_code ec =
        co_await lendSocket(connection_.socket, lane, [&framed](tcp::socket& socket) -> asio::awaitable<error_code> {
            const auto [ec, written] = co_await asio::async_write(socket, framed.buffers, nothrowAwaitable);
            co_return ec;
        });
    if (ec) {
        broken_ = true;
    }
    co_return ec;
}

// Body bytes once the head is out.
asio::awaitable<error_code> ResponseWriter::sendBody(std::span<const asio::const_buffer> pieces)
{
    if (broken_) {
        co_return asio::error::broken_pipe;
    }
    if (framing_ == Framing::none) {
        co_return asio::error::operation_not_supported;
    }
    co_return co_await sendFramed({}, pieces);
}

// The one place that frames body bytes: lays out `head` (when given), then the
// body in the answer's framing, charged against a declared length; nothing of
// the body for HEAD or an answer without one. The caller's list goes as it is
// when it needs no framing around it, so a large log is never copied; head,
// chunk header, the body's pieces and the chunk's end are gathered in place for
// the usual few pieces, on the heap for a long list.
error_code ResponseWriter::frame(std::string_view head, std::span<const asio::const_buffer> body, Framed& out)
{
    const std::size_t size = headRequest_ || framing_ == Framing::none ? 0 : asio::buffer_size(body);
    if (framing_ == Framing::length && size > 0) {
        // A piece that exceeds the declared length is refused whole: with 10 bytes left, a piece
        // of 12 sends nothing, nor the head that was to go with it. The answer then counts as
        // broken.
        if (size > *remaining_) {
            broken_ = true;
            return asio::error::message_size;
        }
        *remaining_ -= size;
    }
    // An empty piece gets no chunk, since a chunk of size zero would end the body.
    const bool chunk = framing_ == Framing::chunked && size > 0;
    if (head.empty() && !chunk) {
        out.buffers = size > 0 ? body : std::span<const asio::const_buffer>();
        return {};
    }
    // A head and a chunked body of two pieces take 1 + 2 + 2 = 5 entries: head, chunk header, both
    // pieces and the closing CRLF.
    const std::size_t count = (head.empty() ? 0 : 1) + (chunk ? 2 : 0) + (size > 0 ? body.size() : 0);
    if (count > out.few.size()) {
        out.many.resize(count);
    }
    const std::span<asio::const_buffer> buffers =
        count > out.few.size() ? std::span<asio::const_buffer>(out.many) : std::span(out.few).first(count);
    std::size_t at = 0;
    if (!head.empty()) {
        buffers[at++] = asio::buffer(head);
    }
    if (chunk) {
        out.chunkHeader = http::chunkHeader(size);
        buffers[at++] = asio::buffer(out.chunkHeader);
    }
    if (size > 0) {
        at = std::copy(body.begin(), body.end(), buffers.begin() + at) - buffers.begin();
    }
    if (chunk) {
        buffers[at++] = asio::buffer(crlf);
    }
    // The list can point into `out` itself (few, chunkHeader), so `out` must stay in place until
    // the write is over.
    out.buffers = buffers;
    return {};
}

// Sends `head` (when given) and body bytes as frame() lays them out. However
// large the body, the loop is shared: Asio's composed write sends at most 64
// KiB per system call (transfer_all's default maximum) and queues the next one
// behind every other handler that is ready, so one turn of the loop never
// copies more than that for one connection.
asio::awaitable<error_code> ResponseWriter::sendFramed(std::string_view head, std::span<const asio::const_buffer> body)
{
    assertOnOwnLoop(connection_.socket, "ResponseWriter::sendFramed");
    Framed framed;
    if (auto ec = frame(head, body, framed)) {
        co_return ec;
    }
    if (framed.buffers.empty()) {
        co_return error_code{};
    }
    const auto [ec, written] = co_await asio::async_write(connection_.socket, framed.buffers, nothrowAwaitable);
    // Part of a head or chunk may have gone out, so nothing further can be framed correctly behind
    // it.
    if (ec) {
        broken_ = true;
    }
    co_return ec;
}

// Sends a 1xx head ahead of the final one, leaving status_ and header_ as they are.
// Request::readBody() comes here for the "100 Continue" that a client waits for before sending its
// body.
asio::awaitable<error_code> ResponseWriter::writeInterim(unsigned status, const beast::http::fields& fields)
{
    if (broken_) {
        co_return asio::error::broken_pipe;
    }
    if (committed_) {
        co_return asio::error::operation_not_supported;
    }
    if (requestVersion_ < 11) {
        co_return error_code{};  // HTTP/1.0 clients know no interim answers
    }
    // readBody() asks again on each read until the final head is out; repeats succeed without
    // sending. The flag is set before the write suspends, so an overlapping call sends no second
    // one.
    if (status == 100) {
        if (continueSent_) {
            co_return error_code{};
        }
        continueSent_ = true;
    }
    assertOnOwnLoop(connection_.socket, "ResponseWriter::writeInterim");
    std::string head;
    http::appendStatusLine(head, status);
    http::appendFields(head, fields);
    head += crlf;
    const auto [ec, written] = co_await asio::async_write(connection_.socket, asio::buffer(head), nothrowAwaitable);
    if (ec) {
        broken_ = true;
    }
    co_return ec;
}

// Tells whether the content type is still to be guessed from the body. A status not yet set counts
// as the 200 that commit() would send. An encoded body is left out, because its bytes show the
// encoding and not the content.
bool ResponseWriter::headAwaitsBody() const
{
    return !committed_ && bodyAllowedForStatus(status_ ? status_ : 200) &&
           header_.count(beast::http::field::content_type) == 0 &&
           header_.count(beast::http::field::content_encoding) == 0;
}

// Sends `length` bytes from `source` as body. If the type has to be sniffed, the first bytes are
// read into pending_ and leave with the head; holdForSniffing() lowers `length` by that amount.
// The rest moves through a pipe where the framing allows it, otherwise through copyFrom().
asio::awaitable<SpliceEnd> ResponseWriter::spliceFrom(tcp::socket& source, std::uint64_t length)
{
    if (broken_) {
        co_return SpliceEnd::sinkFailed;
    }
    if (!status_) {
        status_ = 200;
    }
    if (length > 0 && headAwaitsBody()) {
        if (const SpliceEnd end = co_await holdForSniffing(source, length); end != SpliceEnd::done) {
            co_return end;
        }
    }
    if (!committed_ && co_await commit({}, false)) {
        co_return SpliceEnd::sinkFailed;
    }
    // Also reached when the whole body was taken for sniffing and has already left with the head.
    if (length == 0) {
        co_return SpliceEnd::done;
    }
    // Chunks would need a header around each piece, and HEAD sends no body. A length beyond the
    // declared one is left to copyFrom(), where frame() refuses the piece that goes over.
    if (framing_ == Framing::length && !headRequest_ && length <= *remaining_) {
        const Pipe pipe;
        if (pipe.open()) {
            // The declared length is charged with what reached the client,
            // however the splice ends (cancellation included).
            struct Counted {
                ResponseWriter& w;
                SpliceProgress progress;
                // Capped because remaining_ is unsigned and would wrap below zero.
                ~Counted() { *w.remaining_ -= std::min(progress.moved, *w.remaining_); }
            } counted{*this, {}};
            assertOnOwnLoop(connection_.socket, "ResponseWriter::spliceFrom");
            const SpliceEnd end = co_await spliceBytes(source, connection_.socket, pipe, counted.progress, length);
            if (end == SpliceEnd::sinkFailed) {
                broken_ = true;
            }
            // Falling through with the full `length` relies on `unsupported` meaning that no byte
            // has moved; otherwise copyFrom() would wait for bytes already sent.
            if (end != SpliceEnd::unsupported) {
                co_return end;
            }
        }
    }
    co_return co_await copyFrom(source, length);
}

namespace {

// Separates a source that closed before delivering its length from a cancelled read and from other
// errors.
SpliceEnd readFailure(const error_code& ec)
{
    if (ec == asio::error::eof) {
        return SpliceEnd::sourceEnded;
    }
    return ec == asio::error::operation_aborted ? SpliceEnd::cancelled : SpliceEnd::sourceFailed;
}

}  // namespace

// The body's first bytes, held until the head can be sniffed from them.
asio::awaitable<SpliceEnd> ResponseWriter::holdForSniffing(tcp::socket& source, std::uint64_t& length)
{
    while (length > 0 && pending_.size() < http::sniffLength) {
        std::array<char, http::sniffLength> piece;
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, http::sniffLength - pending_.size()));
        const auto [ec, received] =
            co_await source.async_read_some(asio::buffer(piece.data(), wanted), nothrowAwaitable);
        if (ec) {
            // The head is still unsent here, so replaceUncommitted() can turn the answer into
            // another one.
            co_return readFailure(ec);
        }
        pending_.append(piece.data(), received);
        length -= received;
    }
    co_return SpliceEnd::done;
}

// The same bytes as spliceFrom, through the process.
asio::awaitable<SpliceEnd> ResponseWriter::copyFrom(tcp::socket& source, std::uint64_t length)
{
    constexpr std::uint64_t pieceSize = 32 * 1024;
    std::vector<char> piece(static_cast<std::size_t>(std::min(length, pieceSize)));
    while (length > 0) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, piece.size()));
        const auto [ec, received] =
            co_await source.async_read_some(asio::buffer(piece.data(), wanted), nothrowAwaitable);
        if (ec) {
            co_return readFailure(ec);
        }
        // write() adds the framing and, for HEAD, sends nothing. The buffer can be reused on the
        // next turn because the write has ended by then.
        if (co_await write(asio::buffer(piece.data(), received))) {
            co_return SpliceEnd::sinkFailed;
        }
        length -= received;
    }
    co_return SpliceEnd::done;
}

// Gives up the connection after a 101 has been sent, together with bytes already read into its
// buffer. The socket is moved out, so a second call finds it closed and returns nothing.
std::optional<InboundConnection> ResponseWriter::release()
{
    if (!upgraded_ || broken_ || !connection_.socket.is_open()) {
        return std::nullopt;
    }
    return InboundConnection{std::move(connection_.socket), connection_.remote, std::move(connection_.buffer)};
}

// Ends the answer; repeated calls do nothing. An answer still held leaves with its complete body,
// a chunked one gets its last chunk, and one that can end only by closing clears keepAlive_.
asio::awaitable<void> ResponseWriter::finish()
{
    if (finished_) {
        co_return;
    }
    finished_ = true;
    // An aborted answer is never completed, nor started: a head sent now
    // would tell the client that a failed answer was whole.
    if (broken_) {
        co_return;
    }
    if (!committed_) {
        co_await commit({}, true);
    }
    // For HEAD, remaining_ is not charged, so the check below would needlessly give up the
    // connection.
    if (broken_ || upgraded_ || headRequest_) {
        co_return;
    }
    switch (framing_) {
    case Framing::chunked: {
        // Without trailers this comes to "0", CRLF, CRLF; trailer fields go between the two line
        // ends.
        std::string last = "0\r\n";
        http::appendFields(last, trailers_);
        last += crlf;
        const auto [ec, written] = co_await asio::async_write(connection_.socket, asio::buffer(last), nothrowAwaitable);
        if (ec) {
            broken_ = true;
        }
        break;
    }
    case Framing::length:
        // With 100 bytes declared and 60 sent, 40 remain, and the client would take the next
        // answer's bytes for them.
        if (*remaining_ > 0) {
            keepAlive_ = false;  // the answer is short: only closing ends it
        }
        break;
    case Framing::close: keepAlive_ = false; break;
    case Framing::none: break;
    }
}

}  // namespace bootgate::server
