// The backend's side of one relayed exchange.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "client/exchange.hpp"
#include "gateway/request_rewrite.hpp"
#include "http/bounded_parser.hpp"
#include "runtime/deadline.hpp"

namespace bootgate::server {
class ResponseWriter;
}  // namespace bootgate::server

namespace bootgate::gateway {

using RelayExchange = client::Exchange<boost::asio::ip::tcp::socket, http::BoundedParser<false>>;

// Reads the backend's answers on its connection (the only reader of the
// backend's socket while it runs) and passes them to the client (the only
// writer of the client's socket meanwhile). Never touches the client's
// reading side nor the backend's writing side. Every failure on the
// backend's side ends in failRelay.
class AnswerRelay {
public:
    // `exchange` has sent the request's head.
    AnswerRelay(server::ResponseWriter& w, RelayExchange& exchange, const OutgoingRequest& out);
    ~AnswerRelay();

    // For a client that waits for "100 Continue" before its body: passes
    // interim answers on until the backend says 100 (which is passed on too),
    // or `limit` passes (the client is then told to continue), or the final
    // answer's head arrives first. True when the body should go up now.
    boost::asio::awaitable<bool> awaitContinue(Clock::duration limit);

    enum class End {
        relayed,          // the final answer was read: it went to the client whole, or was
                          // abandoned or failed on the way
        failed,           // no final answer came: failed, or ended by the client's side
        nothingReceived,  // no byte of any answer came: the caller retries or fails (error())
        switching,        // a 101: nothing of it sent yet, the caller decides
    };
    // Passes interim answers on, then the final answer's head and body.
    boost::asio::awaitable<End> relay();

    // The error that ended the answer, for End::nothingReceived.
    const boost::system::error_code& error() const { return error_; }
    // Whether the final answer was read exactly to the end its framing gives (End::relayed alone
    // does not say so: the client may have gone, or the backend failed, on the way).
    bool readToItsEnd() const { return readToItsEnd_; }
    // Whether the read that ended it took less than it had room for (client::ExchangeEnd::drained).
    bool drainedAtItsEnd() const { return readToItsEnd_ && drained_; }

private:
    using Parser = http::BoundedParser<false>;

    boost::asio::awaitable<bool> passInterim(Parser& parser);
    boost::asio::awaitable<void> relayFinal();
    boost::asio::awaitable<void> relayBody(bool decodeGzip, bool flushEach);
    struct Gunzip;
    boost::asio::awaitable<bool> copyBody(std::size_t pieceSize, bool decodeGzip, bool flushEach);
    // What became of one piece of the body on its way to the client.
    enum class Passed { on, clientGone, undecodable };
    boost::asio::awaitable<Passed> deliver(std::string_view data, bool flushEach);
    boost::asio::awaitable<Passed> passDecoded(Gunzip& gunzip, std::string_view data, bool flushEach);
    bool passTrailers(std::size_t fieldsBeforeBody);
    boost::asio::awaitable<void> spliceBody(std::uint64_t length);

    server::ResponseWriter& w_;
    RelayExchange& exchange_;
    const OutgoingRequest& out_;
    boost::system::error_code error_;
    bool readToItsEnd_ = false;
    bool drained_ = false;  // never after a spliced body
};

}  // namespace bootgate::gateway
