#pragma once

#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/router.hpp"
#include "http/server.hpp"

namespace bootgate::test {

// The server machinery on an ephemeral loopback port, run by two threads like
// the real process.
class TestServer {
public:
    explicit TestServer(std::shared_ptr<const Router> router, ServerSettings settings = {});
    // Listens at once but serves only from serve(), so that the routes can
    // use objects bound to io().
    TestServer();
    void serve(std::shared_ptr<const Router> router, ServerSettings settings = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    unsigned short port() const { return port_; }
    // Stops serving and joins the threads; the io_context stays, so objects
    // bound to it can still be destroyed safely.
    void stop();
    boost::asio::io_context& io() { return io_; }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread threads_[2];
};

}  // namespace bootgate::test
