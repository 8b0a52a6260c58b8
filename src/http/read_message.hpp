#pragma once

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/bounded_parser.hpp"
#include "runtime/nothrow_awaitable.hpp"

namespace bootgate::http {

// What the last read from a stream saw, for a caller that must know whether
// anything waited behind the message it read: `drained` when the read took
// less than it had room for, since the kernel then had nothing more queued.
struct LastRead {
    bool drained = false;
};

namespace detail {

// The loop of Beast's read_some operation, written out so that the bytes can
// be checked before each step of the parser.
template <typename Stream, bool isRequest, typename Check>
boost::asio::awaitable<boost::system::error_code> readSome(Stream& stream, boost::beast::flat_buffer& buffer,
                                                           boost::beast::http::basic_parser<isRequest>& parser,
                                                           std::size_t readSize, Check checkBeforeParsing,
                                                           LastRead* lastRead)
{
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    boost::system::error_code ec;
    for (;;) {
        if (buffer.size() > 0) {
            const auto data = buffer.data();
            if (auto refused = checkBeforeParsing({static_cast<const char*>(data.data()), data.size()})) {
                co_return refused;
            }
            const std::size_t used = parser.put(data, ec);
            buffer.consume(used);
            if (ec != beast::http::error::need_more) {
                co_return ec;
            }
        }
        const auto [readError, received] = co_await stream.async_read_some(buffer.prepare(readSize), nothrowAwaitable);
        buffer.commit(received);
        if (lastRead) {
            lastRead->drained = !readError && received < readSize;
        }
        if (readError == asio::error::eof) {
            if (!parser.got_some()) {
                co_return beast::http::error::end_of_stream;
            }
            ec = {};
            parser.put_eof(ec);
            co_return ec;
        }
        if (readError) {
            co_return readError;
        }
    }
}

}  // namespace detail

// One piece of a message's body: the error that ended its read, if any, and
// the bytes placed in the caller's buffer, which count even when an error
// ended the read (a cancelled read may have taken some first).
struct BodyPiece {
    boost::system::error_code error;
    std::size_t size = 0;
};

// Reads the next piece of the body into `piece` through `parser`'s buffer
// body: the bytes waiting in `buffer` first, then from `socket`, at most
// `readSize` at a time. Ends once some body bytes are in `piece`, at the
// body's end, or on an error; a full `piece` is no error. Unlike Beast's
// http::async_read_some, a chunked body's size lines and trailer section are
// held to their limits (checkChunkLine) before the parser sees them, so
// `buffer` never holds more than those limits plus one read, and the verdict
// does not depend on how the bytes arrived. Never throws for anything the
// peer sends. The parser is left without a body buffer, where it stopped: after
// a cancelled read, the next call goes on from there. Each read is noted in
// `lastRead` when given.
template <bool isRequest>
boost::asio::awaitable<BodyPiece> readBodyPiece(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                                BoundedParser<isRequest>& parser, boost::asio::mutable_buffer piece,
                                                std::size_t readSize, LastRead* lastRead = nullptr);

// Reads until the parser has the whole head, which its header limit bounds.
// Any stream: the transport's TLS connections read their answers' heads
// with it too.
template <typename Stream, bool isRequest>
boost::asio::awaitable<boost::system::error_code> readMessageHead(Stream& stream, boost::beast::flat_buffer& buffer,
                                                                  boost::beast::http::basic_parser<isRequest>& parser,
                                                                  std::size_t readSize, LastRead* lastRead = nullptr)
{
    while (!parser.is_header_done()) {
        auto ec = co_await detail::readSome(
            stream, buffer, parser, readSize, [](std::string_view) { return boost::system::error_code{}; }, lastRead);
        if (ec) {
            co_return ec;
        }
    }
    co_return boost::system::error_code{};
}

}  // namespace bootgate::http
