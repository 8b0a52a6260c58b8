/*
 * Binds port 0 on loopback so that the system picks a free port, then closes the acceptor on
 * return, leaving the number unreserved.
 */
#include "support/unused_port.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace bootgate::test {

std::string unusedPort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io,
                                            boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return std::to_string(acceptor.local_endpoint().port());
}

}  // namespace bootgate::test
