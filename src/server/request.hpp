#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "http/bounded_parser.hpp"
#include "server/hang_up_watch.hpp"
#include "server/inbound_connection.hpp"

namespace bootgate::http {
struct BodyPiece;
}  // namespace bootgate::http

namespace bootgate::server {

class ResponseWriter;

// An incoming request: its head as received, and its body read on demand.
class Request {
public:
    using Parser = http::BoundedParser<true>;

    Request(InboundConnection& connection, Parser& parser, ResponseWriter& writer, std::string_view path,
            std::string_view query, bool expectsContinue);

    const boost::beast::http::fields& headers() const { return parser_.get().base(); }
    boost::beast::http::verb method() const { return parser_.get().method(); }
    std::string_view methodString() const { return parser_.get().method_string(); }
    // The request target as received ("/a%2Fb?x=1").
    std::string_view target() const { return parser_.get().target(); }
    // The escaped path and the raw query (without its '?') of the target.
    std::string_view path() const { return path_; }
    std::string_view query() const { return query_; }
    const boost::asio::ip::tcp::endpoint& remote() const { return connection_.remote; }

    // The declared body length, when the body is not chunked.
    std::optional<std::uint64_t> contentLength() const;
    bool chunked() const { return parser_.chunked(); }
    bool hasBody() const { return !bodyComplete(); }
    bool expectsContinue() const { return expectsContinue_; }

    // Reads the next piece of the body into `out`; 0 at its end. The first
    // read answers an "Expect: 100-continue" with the interim answer, unless
    // one went out already or the final answer's head has.
    boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readBody(
        boost::asio::mutable_buffer out);

    bool bodyComplete() const { return directRemaining_ ? *directRemaining_ == 0 : parser_.is_done(); }
    bool bodyFailed() const { return bodyFailed_; }
    // Body bytes taken from the client so far.
    std::uint64_t bodyBytesRead() const { return bodyBytesRead_; }

    // Moves the rest of a long body of declared length from the client's
    // socket to `sink` in the kernel, once none of it waits in the
    // connection's buffer (readBody drains it first) and a "100 Continue" it
    // expects has gone out. From then on the body is counted by its length
    // alone, readBody included, whatever ends the splice. `notTaken` when the
    // body is not such a body or the system cannot splice: nothing moved, and
    // readBody goes on.
    enum class BodySplice { notTaken, sent, clientFailed, sinkFailed, cancelled };
    boost::asio::awaitable<BodySplice> spliceBodyTo(boost::asio::ip::tcp::socket& sink);

    // Watches for the client's hang-up once the request has been read (see
    // HangUpWatch): bytes of its next request are read ahead, bounded, never
    // taken for this one.
    boost::asio::awaitable<void> waitForHangUp();
    HangUpWatch watchForHangUp(std::function<void()> onHangUp);

private:
    using BodyRead = std::tuple<boost::system::error_code, std::size_t>;

    // What readBody returns after a read from the socket, past the parser or through it, and what
    // the read leaves counted.
    BodyRead countPastParser(const boost::system::error_code& ec, std::size_t received);
    BodyRead countThroughParser(const http::BodyPiece& piece);

    InboundConnection& connection_;
    Parser& parser_;
    ResponseWriter& writer_;
    std::string_view path_;
    std::string_view query_;
    bool expectsContinue_;
    bool bodyFailed_ = false;
    std::uint64_t bodyBytesRead_ = 0;
    std::optional<std::uint64_t> directRemaining_;  // once the body is counted by its length alone
    bool spliceUnsupported_ = false;
};

}  // namespace bootgate::server
