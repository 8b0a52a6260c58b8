// One request and the head of its final answer on a connection to a server:
// the step that every client here takes, the backend probe and the relay
// alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "client/resend_rule.hpp"
#include "http/read_message.hpp"
#include "runtime/nothrow_awaitable.hpp"

namespace bootgate::client {

// The largest answer head read from a server, interim answers each on their own.
inline constexpr std::uint32_t maxAnswerHeadBytes = 1 << 20;

// An answer that another one follows: 1xx, except 101, after which the
// connection speaks another protocol.
inline bool isInterim(unsigned status)
{
    return status >= 100 && status < 200 && status != 101;
}

// The status of the answer whose head `parser` holds: from the message of a
// parser that keeps one, else from the parser's own status().
template <typename Parser>
unsigned answerStatus(const Parser& parser)
{
    if constexpr (requires { parser.get().result_int(); }) {
        return parser.get().result_int();
    } else {
        return parser.status();
    }
}

// Writes the request head it is given (a body, if any, is the caller's) and
// reads the answers' heads, each into a parser of its own, since Beast's
// parsers serve one message. `Parser` is a response parser derived from
// Beast's basic_parser. Used by one coroutine at a time; each operation is,
// while it runs, the only writer (sendHead) or the only reader (readHead,
// readFinalHead) of the stream.
template <typename Stream, typename Parser>
class Exchange {
public:
    // `reused`: the connection served earlier requests. `headRequest`: the
    // answers have no body, whatever their heads say.
    Exchange(Stream& stream, boost::beast::flat_buffer& buffer, bool reused, std::uint32_t headLimit,
             bool headRequest = false)
        : stream_(stream), buffer_(buffer), reused_(reused), headLimit_(headLimit), headRequest_(headRequest)
    {
        nextAnswer();
    }

    boost::asio::awaitable<boost::system::error_code> sendHead(std::string_view head)
    {
        const auto [ec, written] =
            co_await boost::asio::async_write(stream_, boost::asio::buffer(head), nothrowAwaitable);
        headBytesSent_ += written;
        co_return ec;
    }

    // Reads the current answer's head. A read cut short by cancellation
    // leaves the parser as it was, and the next call goes on from there.
    boost::asio::awaitable<boost::system::error_code> readHead()
    {
        co_return co_await http::readMessageHead(stream_, buffer_, *parser_, headReadSize, &lastRead_);
    }

    // Reads the next piece of the current answer's body into `piece` (see http::readBodyPiece).
    // Not a coroutine of its own: the read's frame is the only one per piece.
    boost::asio::awaitable<http::BodyPiece> readBodyPiece(boost::asio::mutable_buffer piece, std::size_t readSize)
    {
        return http::readBodyPiece(stream_, buffer_, *parser_, piece, readSize, &lastRead_);
    }

    // Reads heads until the final answer's, handing each interim answer to
    // `onInterim` (an awaitable<bool> taking the parser), which passes it on
    // or skips it; false from it ends the wait with operation_aborted.
    template <typename OnInterim>
    boost::asio::awaitable<boost::system::error_code> readFinalHead(OnInterim onInterim)
    {
        for (;;) {
            if (!parser_->is_header_done()) {
                if (auto ec = co_await readHead()) {
                    co_return ec;
                }
            }
            if (!isInterim(answerStatus(*parser_))) {
                co_return boost::system::error_code{};
            }
            if (!co_await onInterim(*parser_)) {
                co_return boost::asio::error::operation_aborted;
            }
            nextAnswer();
        }
    }

    // Drops the current answer, an interim one that has been dealt with, for the next.
    void nextAnswer()
    {
        if (parser_) {
            receivedBefore_ |= parser_->got_some();
        }
        parser_.emplace();
        parser_->header_limit(headLimit_);
        parser_->body_limit(boost::none);
        if (headRequest_) {
            parser_->skip(true);
        }
    }

    Parser& parser() { return *parser_; }
    Stream& stream() { return stream_; }
    boost::beast::flat_buffer& buffer() { return buffer_; }

    // Whether any byte of any answer came.
    bool receivedAny() const { return receivedBefore_ || parser_->got_some(); }

    // Whether the last read took less than it had room for: nothing more waited in the kernel then.
    bool lastReadDrained() const { return lastRead_.drained; }

    // What a failed exchange tells about sending its request again (see mayResend).
    ExchangeProgress progress() const { return {reused_, headBytesSent_ > 0, receivedAny()}; }

    // Large enough for most heads in one read (a larger head takes more reads;
    // the buffer grows to it). Not larger: every request in flight holds one,
    // and in a burst of thousands 32 KiB each was most of the gateway's peak.
    // The relay reads a body in pieces of its own size (readBodyPiece), never
    // with less room than this.
    static constexpr std::size_t headReadSize = 4 * 1024;

private:
    Stream& stream_;
    boost::beast::flat_buffer& buffer_;
    const bool reused_;
    const std::uint32_t headLimit_;
    const bool headRequest_;
    // In place rather than on the heap: every checked or relayed request reads at least one.
    std::optional<Parser> parser_;
    bool receivedBefore_ = false;
    std::size_t headBytesSent_ = 0;
    http::LastRead lastRead_;
};

}  // namespace bootgate::client
