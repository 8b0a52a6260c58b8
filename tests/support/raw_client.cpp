/*
 * Drives one blocking connection to a port on 127.0.0.1. Bytes that a parser takes in beyond its
 * own message stay in `buffer_`, where the next parsed read or readAll picks them up first.
 * readHead must come before readBody, which finishes the message with the parser left in
 * `headRead_` and then discards it. Errors in connecting, sending and parsing throw, whereas
 * closedByServer and readAll end on them.
 */
#include "support/raw_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

namespace bootgate::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

RawClient::RawClient(unsigned short port, std::chrono::milliseconds timeout) : socket_(io_)
{
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Splits the milliseconds into whole seconds and a rest in microseconds: 1500 gives 1 and
    // 500000.
    timeval limit{};
    limit.tv_sec = timeout.count() / 1000;
    limit.tv_usec = (timeout.count() % 1000) * 1000;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void RawClient::send(std::string_view bytes)
{
    asio::write(socket_, asio::buffer(bytes));
}

RawClient::Response RawClient::read(bool headRequest)
{
    beast::http::response_parser<beast::http::string_body> parser;
    parser.header_limit(8 << 20);
    parser.body_limit(boost::none);
    // The answer to a HEAD request may announce a Content-Length yet carries no body; without this
    // the parser would wait for bytes that never come.
    parser.skip(headRequest);
    beast::http::read(socket_, buffer_, parser);
    lastChunked_ = parser.chunked();
    return parser.release();
}

bool RawClient::readHead()
{
    headRead_.emplace();
    headRead_->body_limit(boost::none);
    beast::http::read_header(socket_, buffer_, *headRead_);
    return headRead_->chunked();
}

std::string RawClient::readBody()
{
    beast::http::read(socket_, buffer_, *headRead_);
    std::string body = std::move(headRead_->get().body());
    headRead_.reset();
    return body;
}

std::size_t RawClient::unread()
{
    return buffer_.size() + socket_.available();
}

bool RawClient::closedByServer()
{
    boost::system::error_code ec;
    char scratch[4096];
    for (;;) {
        socket_.read_some(asio::buffer(scratch), ec);
        // A reset counts as closing too: a system may send one when a socket is closed with
        // received data still unread.
        if (ec == asio::error::eof || ec == asio::error::connection_reset) {
            return true;
        }
        if (ec) {
            return false;
        }
    }
}

std::string RawClient::readAll()
{
    // Starts with what earlier parsed reads left over, which the socket no longer has.
    std::string all(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    boost::system::error_code ec;
    char scratch[4096];
    for (;;) {
        std::size_t received = socket_.read_some(asio::buffer(scratch), ec);
        all.append(scratch, received);
        if (ec) {
            return all;
        }
    }
}

RawClient::Response roundTrip(unsigned short port, std::string_view request, bool headRequest)
{
    RawClient client(port);
    client.send(request);
    return client.read(headRequest);
}

}  // namespace bootgate::test
