#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "runtime/splice.hpp"
#include "server/inbound_connection.hpp"

namespace bootgate::server {

// The answer to one request, written by a handler. Headers are collected until
// the head is committed: by the first flush, by a body larger than the small
// buffer, or when the handler ends. A body that is complete and small when the
// handler ends goes out with a Content-Length; a larger or flushed one is sent
// chunked to HTTP/1.1 clients and delimited by closing to HTTP/1.0 ones.
class ResponseWriter {
public:
    static constexpr std::size_t smallBodyLimit = 2048;

    ResponseWriter(InboundConnection& connection, unsigned requestVersion, bool headRequest, bool keepAlive);

    boost::beast::http::fields& header() { return header_; }
    // Values of the trailers announced in the "Trailer" header, sent after the body.
    boost::beast::http::fields& trailers() { return trailers_; }

    // Sets the status of the final answer (200 when never set). Only the first
    // call counts. 101 switches protocols: flush it, then take the connection over.
    void setStatus(unsigned status);
    // Drops all of an answer not yet committed (status, headers, trailers and
    // the body held back) for an empty one with `status`.
    void replaceUncommitted(unsigned status);

    boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer data);
    boost::asio::awaitable<boost::system::error_code> write(std::string_view data);
    boost::asio::awaitable<boost::system::error_code> flush();
    // Body bytes from several buffers, in order: once the head is out, they
    // leave in one gathered write (one chunk), without being copied.
    boost::asio::awaitable<boost::system::error_code> writeGathered(std::span<const boost::asio::const_buffer> pieces);

    // The same body bytes, in the answer's framing, written from a thread of
    // `lane` (lendSocket): the connection's socket goes to the lane for the
    // write and comes back to its own loop when it is done, so that a bulk
    // answer's copying runs at the lane's priority and holds up no other
    // connection of this loop. The head is committed first if it is not yet.
    // A null lane, or nothing to write, is written as by writeGathered.
    boost::asio::awaitable<boost::system::error_code> writeGatheredOn(
        const boost::asio::any_io_executor& lane, std::span<const boost::asio::const_buffer> pieces);

    // Sends an interim (1xx) answer at once, with its own headers. A second
    // "100 Continue" for the same request is not sent.
    boost::asio::awaitable<boost::system::error_code> writeInterim(unsigned status,
                                                                   const boost::beast::http::fields& fields);

    // The rest of the body, `length` bytes, read from `source` (the only
    // reader of it meanwhile). The answer's framing is what its head says, as
    // for write(): a body framed by its declared length moves from socket to
    // socket in the kernel once the head is out, any other is copied. A head
    // that waits for the body's first bytes (to sniff its type) gets them
    // first. Ends with `done` when all `length` bytes went on; the source's
    // and the client's failures are told apart.
    boost::asio::awaitable<SpliceEnd> spliceFrom(boost::asio::ip::tcp::socket& source, std::uint64_t length);

    // Whether the head, once committed, would carry a type sniffed from the
    // body's first bytes, so that committing it before they are held loses
    // them: the status allows a body, and it has neither Content-Type nor
    // Content-Encoding.
    bool headAwaitsBody() const;

    // After a flushed 101: the connection, with any bytes the client sent
    // after its request still in its buffer, moved out to whoever carries the
    // switched protocol; none for any other answer. The server then has
    // nothing left to close.
    std::optional<InboundConnection> release();

    // Ends the answer when the handler has returned.
    boost::asio::awaitable<void> finish();

    // Leaves the answer unfinished: the connection is closed without ending
    // the body, or without any answer when its head has not gone out yet, so
    // the client sees it is incomplete.
    void abort() { broken_ = true; }
    bool keepAlive() const { return keepAlive_ && !broken_ && !upgraded_; }
    bool committed() const { return committed_; }
    bool failed() const { return broken_; }
    unsigned status() const { return status_ ? status_ : 200; }

private:
    enum class Framing { none, length, chunked, close };

    // What one write sends: `buffers` views the caller's pieces, or `few`/`many` with the head and
    // chunk framing around them. Filled in place by frame(), never moved.
    struct Framed {
        Framed() = default;
        Framed(const Framed&) = delete;
        Framed& operator=(const Framed&) = delete;

        std::array<boost::asio::const_buffer, 8> few;
        std::vector<boost::asio::const_buffer> many;
        std::string chunkHeader;
        std::span<const boost::asio::const_buffer> buffers;
    };

    boost::asio::awaitable<boost::system::error_code> commit(boost::asio::const_buffer more, bool final);
    boost::asio::awaitable<boost::system::error_code> sendBody(std::span<const boost::asio::const_buffer> pieces);
    boost::system::error_code frame(std::string_view head, std::span<const boost::asio::const_buffer> body,
                                    Framed& out);
    boost::asio::awaitable<boost::system::error_code> sendFramed(std::string_view head,
                                                                 std::span<const boost::asio::const_buffer> body);
    boost::asio::awaitable<SpliceEnd> holdForSniffing(boost::asio::ip::tcp::socket& source, std::uint64_t& length);
    boost::asio::awaitable<SpliceEnd> copyFrom(boost::asio::ip::tcp::socket& source, std::uint64_t length);
    void chooseFraming(std::size_t bodyBytesKnown, bool final);
    void serializeHead(std::string& out) const;
    bool trailersAnnounced() const;

    InboundConnection& connection_;
    boost::beast::http::fields header_;
    boost::beast::http::fields trailers_;
    std::string pending_;                     // body bytes held until the head is committed
    std::optional<std::uint64_t> remaining_;  // for a declared length
    unsigned status_ = 0;
    unsigned requestVersion_;
    Framing framing_ = Framing::none;
    bool headRequest_;
    bool keepAlive_;
    bool committed_ = false;
    bool broken_ = false;
    bool upgraded_ = false;
    bool continueSent_ = false;
    bool finished_ = false;
};

}  // namespace bootgate::server
