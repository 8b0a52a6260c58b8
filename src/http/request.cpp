#include "http/request.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

#include "http/response_writer.hpp"

namespace bootgate {

namespace asio = boost::asio;
namespace http = boost::beast::http;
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
    if (expectsContinue_) {
        ec = co_await writer_.writeInterim(100, {});
        if (ec) co_return 0;
    }
    for (;;) {
        auto& body = parser_.get().body();
        body.data = out.data();
        body.size = out.size();
        co_await http::async_read_some(connection_.socket, connection_.buffer, parser_,
                                       asio::redirect_error(asio::use_awaitable, ec));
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

}  // namespace bootgate
