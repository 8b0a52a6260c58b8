/*
 * Looks at one byte with MSG_PEEK, so that it stays queued for the next real read, and turns
 * recv's result into a Peeked value.
 */
#include "runtime/socket_peek.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace bootgate {

Peeked peekSocket(boost::asio::ip::tcp::socket& socket)
{
    for (;;) {
        char byte;
        const auto peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked > 0) {
            return Peeked::bytes;
        }
        if (peeked == 0) {
            return Peeked::ended;
        }
        // A signal says nothing about the socket, so look again.
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? Peeked::nothing : Peeked::ended;
    }
}

}  // namespace bootgate
