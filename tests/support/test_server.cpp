#include "support/test_server.hpp"

#include "http/event_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace bootgate::test {

namespace asio = boost::asio;
using asio::ip::tcp;

TestServer::TestServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
{
    port_ = acceptor_.local_endpoint().port();
}

TestServer::TestServer(std::shared_ptr<const Router> router, ServerSettings settings) : TestServer()
{
    serve(std::move(router), settings);
}

void TestServer::serve(std::shared_ptr<const Router> router, ServerSettings settings)
{
    asio::co_spawn(io_, acceptConnections(std::move(acceptor_), std::move(router), settings), asio::detached);
    for (auto& thread : threads_) thread = std::thread([this] { runEventLoop(io_); });
}

TestServer::~TestServer()
{
    stop();
}

void TestServer::stop()
{
    io_.stop();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
}

}  // namespace bootgate::test
