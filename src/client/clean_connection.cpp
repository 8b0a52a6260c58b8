/*
 * Decides whether a backend connection may serve another exchange. confirm() checks how the last
 * one ended and wraps the connection; reuse() looks at the socket once more before unwrapping it,
 * while reuseAtOnce() unwraps it without a look. Each takes the connection by move, so a refused
 * one closes as the local holding it goes out of scope.
 */
#include "client/clean_connection.hpp"

#include "runtime/logger.hpp"
#include "runtime/loop_check.hpp"
#include "runtime/receive_now.hpp"

namespace bootgate::client {

namespace {

void logSurplus(const std::string& key)
{
    logLine("http: backend connection to " + key + " closed: it sent bytes after its answer");
}

}  // namespace

CleanConnection::CleanConnection(boost::asio::ip::tcp::socket socket, std::string key)
    : socket_(std::move(socket)), key_(std::move(key))
{
}

std::optional<CleanConnection> CleanConnection::confirm(OutboundConnection&& connection, ExchangeEnd end)
{
    OutboundConnection done = std::move(connection);  // closed here unless kept
    if (!end.requestSent || !end.answerRead || !end.keepAlive || done.poolKey.empty() || !done.socket.is_open()) {
        return std::nullopt;
    }
    // Bytes in this buffer have already left the kernel, so the peek below could not find them.
    if (done.buffer.size() != 0) {
        logSurplus(done.poolKey);
        return std::nullopt;
    }
    assertOnOwnLoop(done.socket, "CleanConnection::confirm");
    // The read that ended the answer has already shown the kernel to be empty, which saves a
    // system call here.
    if (end.drained) {
        return CleanConnection(std::move(done.socket), std::move(done.poolKey));
    }
    switch (peekNow(done.socket)) {
    case ReceiveState::nothing: return CleanConnection(std::move(done.socket), std::move(done.poolKey));
    case ReceiveState::bytes: logSurplus(done.poolKey); return std::nullopt;
    case ReceiveState::ended: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<OutboundConnection> CleanConnection::reuse() &&
{
    CleanConnection taken = std::move(*this);  // closed here unless reused
    assertOnOwnLoop(taken.socket_, "CleanConnection::reuse");
    switch (peekNow(taken.socket_)) {
    // The buffer starts empty, as confirm() turned away any connection with bytes left in it.
    case ReceiveState::nothing: return OutboundConnection{std::move(taken.socket_), {}, true, std::move(taken.key_)};
    case ReceiveState::bytes: logSurplus(taken.key_); return std::nullopt;
    case ReceiveState::ended: return std::nullopt;
    }
    return std::nullopt;
}

OutboundConnection CleanConnection::reuseAtOnce() &&
{
    return OutboundConnection{std::move(socket_), {}, true, std::move(key_)};
}

}  // namespace bootgate::client
