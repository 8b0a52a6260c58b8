#include "http/request.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/read_message.hpp"
#include "http/response_writer.hpp"

namespace bootgate {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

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
    if (expectsContinue_ && !writer_.committed()) {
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
        bodyBytesRead_ += received;
        if (ec) {
            bodyFailed_ = true;
            co_return 0;
        }
        if (received > 0 || parser_.is_done()) co_return received;
    }
}

asio::awaitable<void> Request::waitForHangUp()
{
    if (connection_.buffer.size() == 0) {
        error_code ec;
        co_await connection_.socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // Readable: either the end of the stream or the client's next bytes,
        // which stay where they are.
        char byte;
        const auto peeked = ::recv(connection_.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
    }
    asio::steady_timer never(connection_.socket.get_executor(), asio::steady_timer::time_point::max());
    error_code ignored;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace bootgate
