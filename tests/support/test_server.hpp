#pragma once

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/accept_gate.hpp"
#include "server/connection_loop.hpp"
#include "server/router.hpp"

namespace bootgate::test {

// The server machinery on an ephemeral loopback port, with the process's
// threading: a listener loop that hands each connection to one of two
// serving loops, each loop run by a thread of its own.
class TestServer {
public:
    explicit TestServer(std::shared_ptr<const server::Router> router, server::ServerSettings settings = {});
    // Listens at once but serves only from serve().
    TestServer();
    void serve(std::shared_ptr<const server::Router> router, server::ServerSettings settings = {},
               server::AcceptGate* gate = nullptr);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    unsigned short port() const { return port_; }
    boost::asio::io_context::executor_type listenerLoop() { return listenerLoop_.get_executor(); }
    std::vector<boost::asio::io_context::executor_type> servingLoops() const;
    // The bulk lane, as main runs it: a loop on a thread at nice 19.
    boost::asio::any_io_executor bulkLane() { return bulkLoop_.get_executor(); }
    // Stops serving and joins the threads; the loops stay, so objects bound
    // to them (pooled backend sockets, say) can still be destroyed safely.
    void stop();

private:
    static constexpr int servingLoopCount = 2;
    boost::asio::io_context listenerLoop_{1};
    std::vector<std::unique_ptr<boost::asio::io_context>> servingLoops_;
    // Destroyed before the serving loops: a write it holds refers to its serving loop.
    boost::asio::io_context bulkLoop_{1};
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::vector<std::thread> threads_;
};

// Holds a loop's thread (the bulk lane's, say) up from construction until release(), or until
// destroyed, so that a test that fails meanwhile still lets the loop go.
class HeldLoop {
public:
    explicit HeldLoop(const boost::asio::any_io_executor& loop);
    ~HeldLoop();
    HeldLoop(const HeldLoop&) = delete;
    HeldLoop& operator=(const HeldLoop&) = delete;

    void release();

private:
    std::promise<void> release_;
    bool released_ = false;
};

}  // namespace bootgate::test
