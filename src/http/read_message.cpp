/*
 * Reads a message body piece by piece into memory the caller owns. Each round lends that memory to
 * the parser's body, lets readSome feed the parser waiting and newly received bytes, and takes the
 * memory back before it looks at the outcome.
 */
#include "http/read_message.hpp"

#include <boost/beast/http/error.hpp>

#include "http/chunk_line_limits.hpp"

namespace bootgate::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

template <bool isRequest>
asio::awaitable<BodyPiece> readBodyPiece(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                         BoundedParser<isRequest>& parser, asio::mutable_buffer piece,
                                         std::size_t readSize, LastRead* lastRead)
{
    if (piece.size() == 0) {
        co_return BodyPiece{};  // the parser would take no byte, and ask again forever
    }
    // The parser's position is asked for at each check, because it can move between chunk data and
    // a size line within one readSome call.
    const auto checkChunkLines = [&parser](std::string_view unparsed) {
        return parser.atChunkLine() ? checkChunkLine(unparsed) : error_code{};
    };
    auto& body = parser.get().body();
    for (;;) {
        body.data = piece.data();
        body.size = piece.size();
        error_code ec = co_await detail::readSome(socket, buffer, parser, readSize, checkChunkLines, lastRead);
        // The parser lowers body.size by what it writes: a piece of 4096 bytes with 4000 left has
        // taken 96.
        const std::size_t taken = piece.size() - body.size;
        // Cleared on each round, so the parser keeps no pointer into memory that the caller may
        // free after the return.
        body.data = nullptr;
        body.size = 0;
        if (ec == beast::http::error::need_buffer) {
            ec = {};  // `piece` is full
        }
        // A read may end having taken only a chunk's size line: nothing for the caller yet.
        if (ec || taken > 0 || parser.is_done()) {
            co_return BodyPiece{ec, taken};
        }
    }
}

// The template is defined in this source alone, so the request and response forms are instantiated
// here for others to link against.
template asio::awaitable<BodyPiece> readBodyPiece<true>(asio::ip::tcp::socket&, beast::flat_buffer&,
                                                        BoundedParser<true>&, asio::mutable_buffer, std::size_t,
                                                        LastRead*);
template asio::awaitable<BodyPiece> readBodyPiece<false>(asio::ip::tcp::socket&, beast::flat_buffer&,
                                                         BoundedParser<false>&, asio::mutable_buffer, std::size_t,
                                                         LastRead*);

}  // namespace bootgate::http
