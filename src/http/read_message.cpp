#include "http/read_message.hpp"

#include <boost/beast/http/error.hpp>

#include "http/chunk_line_limits.hpp"

namespace bootgate::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

template <bool isRequest>
asio::awaitable<error_code> readMessageSome(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                            BoundedParser<isRequest>& parser, std::size_t readSize, LastRead* lastRead)
{
    co_return co_await detail::readSome(
        socket, buffer, parser, readSize,
        [&parser](std::string_view unparsed) { return parser.atChunkLine() ? checkChunkLine(unparsed) : error_code{}; },
        lastRead);
}

template asio::awaitable<error_code> readMessageSome<true>(asio::ip::tcp::socket&, beast::flat_buffer&,
                                                           BoundedParser<true>&, std::size_t, LastRead*);
template asio::awaitable<error_code> readMessageSome<false>(asio::ip::tcp::socket&, beast::flat_buffer&,
                                                            BoundedParser<false>&, std::size_t, LastRead*);

}  // namespace bootgate::http
