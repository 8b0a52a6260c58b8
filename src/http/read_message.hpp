#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

namespace bootgate {

// Reads from `socket` into `parser` until the parser has taken something,
// has finished or has failed, like Beast's http::async_read_some, reading at
// most `readSize` bytes at a time. Unlike it, a chunked body's unfinished
// size line or trailer section is bounded (checkUnparsedChunkFraming), so
// `buffer` holds at most those limits, or the parser's head limit, plus one
// read. Never throws for anything the peer sends; need_buffer means the
// parser's body buffer is full.
template <bool isRequest>
boost::asio::awaitable<boost::system::error_code> readMessageSome(boost::asio::ip::tcp::socket& socket,
                                                                  boost::beast::flat_buffer& buffer,
                                                                  boost::beast::http::basic_parser<isRequest>& parser,
                                                                  std::size_t readSize);

// Reads until the parser has the whole head.
template <bool isRequest>
boost::asio::awaitable<boost::system::error_code> readMessageHead(boost::asio::ip::tcp::socket& socket,
                                                                  boost::beast::flat_buffer& buffer,
                                                                  boost::beast::http::basic_parser<isRequest>& parser,
                                                                  std::size_t readSize);

}  // namespace bootgate
