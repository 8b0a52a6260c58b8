// The rule by which a backend connection serves another exchange, in one place.
//
// A connection serves another exchange only when it is confirmed clean: its request went out
// whole, its final answer was read exactly to the end its framing gives, the backend allowed
// another exchange, nothing is left in our buffer, and nothing waits in the kernel. Bytes left
// there would be read as the answer to the next request, quite possibly another client's (RFC 9112
// 6.3).
//
// The check runs twice. `CleanConnection::confirm` makes the only value that may be kept for
// another exchange, when the connection is handed on (`HttpTransport::release`): the kernel is
// looked at with a read that never waits, unless the read that ended the answer already took less
// than it had room for (`ExchangeEnd::drained`), which is the same look made a moment earlier.
// `reuse` is the only way back to a connection that waited (in the idle pool, or handed to a
// request waiting on its loop, which gets it in a later turn of the loop), and looks again.
// `reuseAtOnce` takes one confirmed in the same run of the loop, with nothing awaited in between
// (the backend check's connection, or a redirect's, taken by the relay right after): a look then
// would see only what came in those microseconds, the window every look leaves open until the
// request goes out. A connection that fails a check is closed, and the request that wanted it
// takes another or dials.
//
// What this guarantees: bytes the backend sent before the last look are never read as the next
// answer, and a backend that once sends outside an answer loses the connection at the next check,
// so a shift cannot run on from exchange to exchange. What no HTTP/1.1 client can guarantee: bytes
// sent after that look, and before the next answer, look like that answer. Only the exchange in
// flight is at stake (a 502 when they do not parse as an answer), and its own answer, which then
// follows them, fails the next check.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/outbound_connection.hpp"

namespace bootgate::client {

// How the last exchange on a connection ended, as the code that ran it saw it.
struct ExchangeEnd {
    bool requestSent = false;  // the request went out whole, its body included
    bool answerRead = false;   // the final answer was read exactly to the end its framing gives
    bool keepAlive = false;    // neither the backend nor the request asked to close after it
    // The read that ended the answer took less than it had room for: nothing more waited in the
    // kernel then. False after a spliced body, which is moved by its length exactly.
    bool drained = false;
};

// A backend connection between two exchanges, confirmed clean when it was handed on.
class CleanConnection {
public:
    // `connection` after an exchange that ended as `end` says: kept when clean, closed otherwise.
    // A backend that sent bytes after an answer that ended cleanly is logged.
    static std::optional<CleanConnection> confirm(OutboundConnection&& connection, ExchangeEnd end);

    // The connection for another exchange when the backend has still sent nothing since (a look
    // into the kernel); closed otherwise (nullopt).
    std::optional<OutboundConnection> reuse() &&;

    // The connection for another exchange, taken in the same run of the loop as it was confirmed
    // clean, with nothing awaited in between: the confirmation stands.
    OutboundConnection reuseAtOnce() &&;

    const std::string& key() const { return key_; }
    boost::asio::any_io_executor executor() { return socket_.get_executor(); }

private:
    CleanConnection(boost::asio::ip::tcp::socket socket, std::string key);

    boost::asio::ip::tcp::socket socket_;
    std::string key_;
};

}  // namespace bootgate::client
