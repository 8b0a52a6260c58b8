#include "http/request.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "http/hang_up_watch.hpp"
#include "http/nothrow_awaitable.hpp"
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

asio::awaitable<std::tuple<error_code, std::size_t>> Request::readBody(asio::mutable_buffer out)
{
    using Result = std::tuple<error_code, std::size_t>;
    if (bodyFailed_) co_return Result{http::error::partial_message, 0};
    if (parser_.is_done() || out.size() == 0) co_return Result{};
    if (expectsContinue_ && !writer_.committed()) {
        if (auto ec = co_await writer_.writeInterim(100, {})) co_return Result{ec, 0};
    }
    for (;;) {
        auto& body = parser_.get().body();
        body.data = out.data();
        body.size = out.size();
        error_code ec = co_await readMessageSome(connection_.socket, connection_.buffer, parser_, out.size());
        if (ec == http::error::need_buffer) ec = {};
        const std::size_t received = out.size() - body.size;
        body.data = nullptr;
        body.size = 0;
        bodyBytesRead_ += received;
        // A read cancelled by the other side of an exchange is no fault of
        // the client's: the parser stopped where it was, and reading can go
        // on from there. Bytes taken before the cancellation are delivered.
        const bool cancelled = ec == asio::error::operation_aborted;
        if (cancelled && received > 0) ec = {};
        if (ec) {
            if (!cancelled) bodyFailed_ = true;
            co_return Result{ec, 0};
        }
        if (received > 0 || parser_.is_done()) co_return Result{error_code{}, received};
    }
}

asio::awaitable<void> Request::waitForHangUp()
{
    if (connection_.buffer.size() == 0) {
        // The usual case, without a descriptor of its own: nothing is
        // pending, so readiness means the end of the stream or new bytes.
        const auto [ec] = co_await connection_.socket.async_wait(tcp::socket::wait_read, nothrowAwaitable);
        if (ec) co_return;
        char byte;
        const auto peeked = ::recv(connection_.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
    }
    // Bytes of a next request are pending and stay where they are.
    co_await waitForPeerShutdown(connection_.socket);
}

}  // namespace bootgate
