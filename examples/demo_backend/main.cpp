// A small web application for the gateway to stand in front of: a page with a
// WebSocket echo, a clock fed by server-sent events and a gzip-compressed text.
//   demo_backend [PORT]     listens on 127.0.0.1, port 8123 unless given
#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> acceptConnections(tcp::acceptor& acceptor)
{
    for (;;) {
        try {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(acceptor.get_executor(), demo::serveConnection(std::move(socket)), asio::detached);
        } catch (const boost::system::system_error& error) {
            std::cerr << "demo backend: accept failed: " << error.what() << std::endl;
        }
    }
}

int main(int argc, char* argv[])
{
    const int port = argc > 1 ? std::atoi(argv[1]) : 8123;
    if (port <= 0 || port > 65535) {
        std::cerr << "usage: demo_backend [PORT]" << std::endl;
        return 2;
    }
    asio::io_context io;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    try {
        tcp::acceptor acceptor(io, endpoint);
        std::cout << "demo backend listening on " << endpoint << std::endl;
        asio::co_spawn(io, acceptConnections(acceptor), asio::detached);
        io.run();
    } catch (const boost::system::system_error& error) {
        std::cerr << "demo backend: cannot listen on " << endpoint << ": " << error.what() << std::endl;
        return 1;
    }
}
