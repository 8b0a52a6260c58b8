#include "http/read_message.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "http/chunk_line_limits.hpp"

namespace bootgate {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// The loop of Beast's read_some operation, written out so that the bytes can
// be checked before each step of the parser.
template <bool isRequest, typename Check>
asio::awaitable<error_code> readSome(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                     http::basic_parser<isRequest>& parser, std::size_t readSize,
                                     Check checkBeforeParsing)
{
    error_code ec;
    for (;;) {
        if (buffer.size() > 0) {
            const auto data = buffer.data();
            if (auto refused = checkBeforeParsing({static_cast<const char*>(data.data()), data.size()}))
                co_return refused;
            const std::size_t used = parser.put(data, ec);
            buffer.consume(used);
            if (ec != http::error::need_more) co_return ec;
        }
        error_code readError;
        const std::size_t received = co_await socket.async_read_some(
            buffer.prepare(readSize), asio::redirect_error(asio::use_awaitable, readError));
        buffer.commit(received);
        if (readError == asio::error::eof) {
            if (!parser.got_some()) co_return http::error::end_of_stream;
            ec = {};
            parser.put_eof(ec);
            co_return ec;
        }
        if (readError) co_return readError;
    }
}

}  // namespace

template <bool isRequest>
asio::awaitable<error_code> readMessageSome(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                            BoundedParser<isRequest>& parser, std::size_t readSize)
{
    co_return co_await readSome(socket, buffer, parser, readSize, [&parser](std::string_view unparsed) {
        return parser.atChunkLine() ? checkChunkLine(unparsed) : error_code{};
    });
}

template <bool isRequest>
asio::awaitable<error_code> readMessageHead(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                            http::basic_parser<isRequest>& parser, std::size_t readSize)
{
    while (!parser.is_header_done()) {
        auto ec = co_await readSome(socket, buffer, parser, readSize, [](std::string_view) { return error_code{}; });
        if (ec) co_return ec;
    }
    co_return error_code{};
}

template asio::awaitable<error_code> readMessageSome<true>(asio::ip::tcp::socket&, beast::flat_buffer&,
                                                           BoundedParser<true>&, std::size_t);
template asio::awaitable<error_code> readMessageSome<false>(asio::ip::tcp::socket&, beast::flat_buffer&,
                                                            BoundedParser<false>&, std::size_t);
template asio::awaitable<error_code> readMessageHead<true>(asio::ip::tcp::socket&, beast::flat_buffer&,
                                                           http::basic_parser<true>&, std::size_t);
template asio::awaitable<error_code> readMessageHead<false>(asio::ip::tcp::socket&, beast::flat_buffer&,
                                                            http::basic_parser<false>&, std::size_t);

}  // namespace bootgate
