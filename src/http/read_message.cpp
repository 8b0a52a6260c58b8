#include "http/read_message.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "http/message_limits.hpp"
#include "http/unparsed_chunk_framing.hpp"

namespace bootgate {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// The loop of Beast's read_some operation, written out so that the bytes the
// parser leaves unparsed can be checked between reads.
template <bool isRequest>
asio::awaitable<error_code> readMessageSome(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                            http::basic_parser<isRequest>& parser, std::size_t readSize)
{
    error_code ec;
    for (;;) {
        if (buffer.size() > 0) {
            const std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec != http::error::need_more) co_return ec;
            if (parser.is_header_done() && parser.chunked() && buffer.size() > limits::maxChunkLineBytes) {
                const auto unparsed = buffer.data();
                if (auto tooLong = checkUnparsedChunkFraming(
                        {static_cast<const char*>(unparsed.data()), unparsed.size()}))
                    co_return tooLong;
            }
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

template <bool isRequest>
asio::awaitable<error_code> readMessageHead(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                            http::basic_parser<isRequest>& parser, std::size_t readSize)
{
    while (!parser.is_header_done()) {
        if (auto ec = co_await readMessageSome(socket, buffer, parser, readSize)) co_return ec;
    }
    co_return error_code{};
}

template asio::awaitable<error_code> readMessageSome<true>(asio::ip::tcp::socket&, beast::flat_buffer&,
                                                           http::basic_parser<true>&, std::size_t);
template asio::awaitable<error_code> readMessageSome<false>(asio::ip::tcp::socket&, beast::flat_buffer&,
                                                            http::basic_parser<false>&, std::size_t);
template asio::awaitable<error_code> readMessageHead<true>(asio::ip::tcp::socket&, beast::flat_buffer&,
                                                           http::basic_parser<true>&, std::size_t);
template asio::awaitable<error_code> readMessageHead<false>(asio::ip::tcp::socket&, beast::flat_buffer&,
                                                            http::basic_parser<false>&, std::size_t);

}  // namespace bootgate
