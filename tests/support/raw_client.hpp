#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace bootgate::test {

// A blocking HTTP/1.1 client that sends exactly the bytes it is given and
// reads answers with Beast's parser. Every read gives up after a few seconds,
// so a server that stalls fails the test instead of hanging it.
class RawClient {
public:
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    explicit RawClient(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    void send(std::string_view bytes);
    // Reads one answer; interim (1xx) answers are returned like any other.
    Response read(bool headRequest = false);
    // Whether the last answer was sent in chunked coding.
    bool lastWasChunked() const { return lastChunked_; }
    // Reads an answer in two steps: its head alone (true when it is chunked), then, once the test
    // lets it come, its body.
    bool readHead();
    std::string readBody();
    // Bytes received and not read yet, in this client's buffer or in its socket.
    std::size_t unread();
    // Reads until the server closes; true when it did before the timeout.
    bool closedByServer();
    // Everything the server sends until it closes.
    std::string readAll();

    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    bool lastChunked_ = false;
    std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> headRead_;
};

// Sends one request on a fresh connection and reads its answer.
RawClient::Response roundTrip(unsigned short port, std::string_view request, bool headRequest = false);

}  // namespace bootgate::test
