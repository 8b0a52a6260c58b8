/*
 * Makes one non-blocking recv, retried after a signal, and sorts its result into bytes, nothing or
 * ended, with receiveNow taking the bytes and peekNow only looking at one through MSG_PEEK.
 */
#include "runtime/receive_now.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace bootgate {

namespace {

Received receive(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer into, int flags)
{
    for (;;) {
        const ssize_t received = ::recv(socket.native_handle(), into.data(), into.size(), flags | MSG_DONTWAIT);
        if (received > 0) {
            return {ReceiveState::bytes, static_cast<std::size_t>(received)};
        }
        // An empty buffer can give 0 here as well and would pass for the peer's end, hence the
        // need for room.
        if (received == 0) {
            return {ReceiveState::ended};
        }
        if (errno == EINTR) {
            continue;
        }
        return {errno == EAGAIN || errno == EWOULDBLOCK ? ReceiveState::nothing : ReceiveState::ended};
    }
}

}  // namespace

Received receiveNow(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer into)
{
    return receive(socket, into, 0);
}

ReceiveState peekNow(boost::asio::ip::tcp::socket& socket)
{
    char byte;
    return receive(socket, boost::asio::buffer(&byte, 1), MSG_PEEK).state;
}

}  // namespace bootgate
