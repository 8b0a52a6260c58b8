#include "http/request.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/read_message.hpp"
#include "http/response_writer.hpp"

#include <utility>

namespace bootgate {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// Room for the start of a pipelined request read while watching for a hang-up.
constexpr std::size_t readAheadBytes = 4096;

Request::Request(ClientConnection& connection, Parser& parser, ResponseWriter& writer, std::string_view path,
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
    if (!length) return std::nullopt;
    return *length;
}

asio::awaitable<std::size_t> Request::readBody(asio::mutable_buffer out, error_code& ec)
{
    ec = {};
    if (bodyFailed_) {
        ec = http::error::partial_message;
        co_return 0;
    }
    if (parser_.is_done() || out.size() == 0) co_return 0;
    if (expectsContinue_) {
        ec = co_await writer_.writeInterim(100, {});
        if (ec) co_return 0;
    }
    for (;;) {
        auto& body = parser_.get().body();
        body.data = out.data();
        body.size = out.size();
        ec = co_await readMessageSome(connection_.socket, connection_.buffer, parser_, out.size());
        if (ec == http::error::need_buffer) ec = {};
        const std::size_t received = out.size() - body.size;
        body.data = nullptr;
        body.size = 0;
        if (ec) {
            bodyFailed_ = true;
            co_return 0;
        }
        if (received > 0 || parser_.is_done()) co_return received;
    }
}

void Request::cancelRead()
{
    error_code ignored;
    connection_.socket.cancel(ignored);
}

asio::awaitable<bool> Request::watchForHangUp()
{
    if (std::exchange(stopBeforeWatching_, false) || !parser_.is_done()) co_return false;
    watching_ = true;
    error_code ec;
    auto space = connection_.buffer.prepare(readAheadBytes);
    const std::size_t received =
        co_await connection_.socket.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
    watching_ = false;
    connection_.buffer.commit(received);
    // A client that only half-closed counts as gone too: it can no longer
    // send a request of its own, and browsers never do it.
    co_return ec && ec != asio::error::operation_aborted;
}

void Request::stopWatching()
{
    if (!watching_) {
        stopBeforeWatching_ = true;
        return;
    }
    // Only the watch's read is pending on the socket at this point: the
    // answer's writes are awaited by the one who stops the watch.
    error_code ignored;
    connection_.socket.cancel(ignored);
}

}  // namespace bootgate
