#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "http/bounded_parser.hpp"

namespace bootgate {

// Reads from `socket` into `parser` until the parser has taken something,
// has finished or has failed, like Beast's http::async_read_some, reading at
// most `readSize` bytes at a time. Unlike it, a chunked body's size lines and
// trailer section are held to their limits (checkChunkLine) before the parser
// sees them, so `buffer` never holds more than those limits plus one read,
// and the verdict does not depend on how the bytes arrived. Never throws for
// anything the peer sends; need_buffer means the body buffer is full.
template <bool isRequest>
boost::asio::awaitable<boost::system::error_code> readMessageSome(boost::asio::ip::tcp::socket& socket,
                                                                  boost::beast::flat_buffer& buffer,
                                                                  BoundedParser<isRequest>& parser,
                                                                  std::size_t readSize);

// Reads until the parser has the whole head, which its header limit bounds.
template <bool isRequest>
boost::asio::awaitable<boost::system::error_code> readMessageHead(boost::asio::ip::tcp::socket& socket,
                                                                  boost::beast::flat_buffer& buffer,
                                                                  boost::beast::http::basic_parser<isRequest>& parser,
                                                                  std::size_t readSize);

}  // namespace bootgate
