/*
 * Runs the accepting coroutine, the serving loops and the bulk loop on threads inside the test's
 * process. Construction already binds and listens, so the port and the executors can be used
 * before serve(), and early clients wait in the backlog. serve() moves the acceptor into the
 * coroutine, so it can be called only once. HeldLoop occupies a loop's thread using two promises:
 * one reports that its handler has started, the other lets it return.
 */
#include "support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "runtime/event_loop.hpp"
#include "server/listener.hpp"

namespace bootgate::test {

namespace asio = boost::asio;
using asio::ip::tcp;

TestServer::TestServer() : acceptor_(listenerLoop_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
{
    // Kept now because serve() gives the acceptor away.
    port_ = acceptor_.local_endpoint().port();
    for (int i = 0; i < servingLoopCount; ++i) {
        servingLoops_.push_back(std::make_unique<asio::io_context>(1));
    }
}

TestServer::TestServer(std::shared_ptr<const server::Router> router, server::ServerSettings settings) : TestServer()
{
    serve(std::move(router), settings);
}

std::vector<asio::io_context::executor_type> TestServer::servingLoops() const
{
    std::vector<asio::io_context::executor_type> executors;
    for (const auto& loop : servingLoops_) {
        executors.push_back(loop->get_executor());
    }
    return executors;
}

void TestServer::serve(std::shared_ptr<const server::Router> router, server::ServerSettings settings,
                       server::AcceptGate* gate)
{
    asio::co_spawn(listenerLoop_,
                   server::acceptConnections(std::move(acceptor_), std::move(router), settings, servingLoops(), gate),
                   asio::detached);
    threads_.emplace_back([this] { runEventLoop(listenerLoop_); });
    for (auto& loop : servingLoops_) {
        threads_.push_back(runOnThread(*loop, "serving"));
    }
    threads_.push_back(runOnThread(bulkLoop_, "bulk", 19));
}

TestServer::~TestServer()
{
    stop();
}

void TestServer::stop()
{
    // All loops are told to stop before the first join; handlers still queued are not run.
    listenerLoop_.stop();
    bulkLoop_.stop();
    for (auto& loop : servingLoops_) {
        loop->stop();
    }
    for (auto& thread : threads_) {
        thread.join();
    }
    // The destructor calls stop() again after an explicit stop(); with the list empty it does not
    // join a thread twice, which would throw.
    threads_.clear();
}

HeldLoop::HeldLoop(const asio::any_io_executor& loop)
{
    std::promise<void> held;
    asio::post(loop, [&held, released = release_.get_future()] {
        held.set_value();
        released.wait();
    });
    // Once this returns, the loop's thread is inside the handler. The loop must be running on
    // another thread, or the wait never ends.
    held.get_future().wait();
}

HeldLoop::~HeldLoop()
{
    release();
}

void HeldLoop::release()
{
    // A second set_value would throw, and the destructor calls this even after an explicit
    // release.
    if (!released_) {
        released_ = true;
        release_.set_value();
    }
}

}  // namespace bootgate::test
