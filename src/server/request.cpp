#include "server/request.hpp"

#include <algorithm>

#include "http/read_message.hpp"
#include "runtime/loop_check.hpp"
#include "runtime/nothrow_awaitable.hpp"
#include "runtime/splice.hpp"
#include "server/response_writer.hpp"

namespace bootgate::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

Request::Request(InboundConnection& connection, Parser& parser, ResponseWriter& writer, std::string_view path,
                 std::string_view query, bool expectsContinue)
    : connection_(connection),
      parser_(parser),
      writer_(writer),
      path_(path),
      query_(query),
      expectsContinue_(expectsContinue)
{
}

std::optional<std::uint64_t> Request::contentLength() const
{
    auto length = parser_.content_length();
    if (!length) {
        return std::nullopt;
    }
    return *length;
}

asio::awaitable<std::tuple<error_code, std::size_t>> Request::readBody(asio::mutable_buffer out)
{
    if (bodyFailed_) {
        co_return BodyRead{beast::http::error::partial_message, 0};
    }
    if (bodyComplete() || out.size() == 0) {
        co_return BodyRead{};
    }
    if (expectsContinue_ && !writer_.committed()) {
        if (auto ec = co_await writer_.writeInterim(100, {})) {
            co_return BodyRead{ec, 0};
        }
    }
    assertOnOwnLoop(connection_.socket, "Request::readBody");
    if (directRemaining_) {
        // Past the parser: straight from the socket, as much as is left.
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), *directRemaining_));
        const auto [ec, received] =
            co_await connection_.socket.async_read_some(asio::buffer(out.data(), wanted), nothrowAwaitable);
        co_return countPastParser(ec, received);
    }
    const http::BodyPiece piece =
        co_await http::readBodyPiece(connection_.socket, connection_.buffer, parser_, out, out.size());
    co_return countThroughParser(piece);
}

Request::BodyRead Request::countPastParser(const error_code& ec, std::size_t received)
{
    if (ec) {
        if (ec != asio::error::operation_aborted) {
            bodyFailed_ = true;
        }
        return {ec == asio::error::eof ? error_code(beast::http::error::partial_message) : ec, 0};
    }
    *directRemaining_ -= received;
    bodyBytesRead_ += received;
    return {error_code{}, received};
}

Request::BodyRead Request::countThroughParser(const http::BodyPiece& piece)
{
    bodyBytesRead_ += piece.size;
    // A read cancelled by the other side of an exchange is no fault of the
    // client's: the parser stopped where it was, and reading can go on from
    // there. Bytes taken before the cancellation are delivered.
    const bool cancelled = piece.error == asio::error::operation_aborted;
    if (cancelled && piece.size > 0) {
        return {error_code{}, piece.size};
    }
    if (piece.error) {
        if (!cancelled) {
            bodyFailed_ = true;
        }
        return {piece.error, 0};
    }
    return {error_code{}, piece.size};
}

asio::awaitable<Request::BodySplice> Request::spliceBodyTo(tcp::socket& sink)
{
    if (!directRemaining_) {
        const auto left = parser_.content_length_remaining();
        if (parser_.chunked() || !parser_.is_header_done() || parser_.is_done() || !left || *left < spliceMinimum ||
            bodyFailed_ || connection_.buffer.size() != 0 || (expectsContinue_ && bodyBytesRead_ == 0)) {
            co_return BodySplice::notTaken;
        }
        directRemaining_ = *left;
    }
    if (*directRemaining_ == 0 || bodyFailed_ || spliceUnsupported_) {
        co_return BodySplice::notTaken;
    }
    // Only now: a pipe costs four system calls, and the copy asks on every piece.
    const Pipe pipe;
    if (!pipe.open()) {
        co_return BodySplice::notTaken;
    }
    assertOnOwnLoop(connection_.socket, "Request::spliceBodyTo");
    // What left the client's socket counts, whether or not it reached the
    // sink, and however this ends (cancellation included): the rest of the
    // body is read past by its length alone.
    struct Counted {
        Request& r;
        SpliceProgress progress;
        bool broke = false;
        ~Counted()
        {
            const auto taken = std::min(progress.taken, *r.directRemaining_);
            *r.directRemaining_ -= taken;
            r.bodyBytesRead_ += taken;
            r.bodyFailed_ = r.bodyFailed_ || broke;
        }
    } counted{*this, {}};
    switch (co_await spliceBytes(connection_.socket, sink, pipe, counted.progress, *directRemaining_)) {
    case SpliceEnd::done: co_return BodySplice::sent;
    case SpliceEnd::sourceEnded:
    case SpliceEnd::sourceFailed: counted.broke = true; co_return BodySplice::clientFailed;
    case SpliceEnd::sinkFailed: co_return BodySplice::sinkFailed;
    case SpliceEnd::cancelled: co_return BodySplice::cancelled;
    case SpliceEnd::unsupported: spliceUnsupported_ = true; co_return BodySplice::notTaken;
    }
    co_return BodySplice::notTaken;
}

asio::awaitable<void> Request::waitForHangUp()
{
    return server::waitForHangUp(connection_);
}

HangUpWatch Request::watchForHangUp(std::function<void()> onHangUp)
{
    return HangUpWatch(connection_, std::move(onHangUp));
}

}  // namespace bootgate::server
