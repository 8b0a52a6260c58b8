/*
 * Moves a descriptor between a Boost.Asio socket and an object that closes it when destroyed, so
 * that a transfer which fails midway still leaves it with an owner.
 */
#include "server/socket_loan.hpp"

#include <unistd.h>

namespace bootgate::server {

DetachedSocket DetachedSocket::detach(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec)
{
    // Asked before the release, which leaves `socket` closed and without an endpoint to ask;
    // attachTo needs the protocol to assign the descriptor again.
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) {
        boost::system::error_code ignored;
        socket.close(ignored);
        return {};
    }
    const int descriptor = socket.release(ec);
    if (ec) {
        boost::system::error_code ignored;
        socket.close(ignored);
        return {};
    }
    return DetachedSocket(descriptor, protocol);
}

DetachedSocket::~DetachedSocket()
{
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

void DetachedSocket::attachTo(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec) &&
{
    if (empty()) {
        ec = boost::asio::error::bad_descriptor;
        return;
    }
    socket.assign(protocol_, descriptor_, ec);
    if (!ec) {
        descriptor_ = -1;  // the socket owns it now; otherwise it is closed with this object
    }
}

}  // namespace bootgate::server
