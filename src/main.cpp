// The gateway's entry: starts the script runner, the output collector and the
// server, then parks for the life of the process.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "capture/collect_output.hpp"
#include "capture/output_channel.hpp"
#include "capture/output_log.hpp"
#include "capture/script_runner.hpp"
#include "client/transport.hpp"
#include "http/event_loop.hpp"
#include "http/listen_address.hpp"
#include "http/nothrow_awaitable.hpp"
#include "http/unexpected_failure.hpp"
#include "settings.hpp"
#include "web/listener.hpp"
#include "web/routes.hpp"

namespace asio = boost::asio;
using namespace bootgate;

namespace {

// malloc keeps what a burst of connections freed for later use, and a
// quiet gateway would hold the peak for good; trimming now and then gives
// the unused pages back. A trim of an unchanged heap costs next to nothing.
asio::awaitable<void> returnFreedMemory(std::chrono::seconds interval)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(interval);
        co_await timer.async_wait(nothrowAwaitable);
        ::malloc_trim(0);
    }
}

}  // namespace

int main()
{
    // A peer that goes away must fail a write, not end the process.
    ::signal(SIGPIPE, SIG_IGN);

    // One event loop per thread, each serving the connections given to it
    // from start to end, so that no request's work crosses threads. The first
    // also runs the script, the output collector and the listener.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<asio::io_context::executor_type> loopExecutors;
    for (unsigned i = 0; i < threads; ++i) {
        loops.push_back(std::make_unique<asio::io_context>(1));
        loopExecutors.push_back(loops.back()->get_executor());
    }
    asio::io_context& io = *loops.front();
    OutputChannel outputChan(io.get_executor(), settings::outputQueueCapacity);
    OutputLog outputLog;

    client::TransportSettings transportSettings;
    transportSettings.proxy = client::proxySettingsFromEnvironment();
    client::HttpTransport transport(transportSettings);

    const gateway::Backend backend(
        transport, gateway::BackendSettings{std::string(settings::backendHost), std::string(settings::backendPort),
                                            settings::probeTimeLimit, parseListenAddress(settings::listenAddr)});
    GatewayServices services{
        backend,
        outputLog,
        WaitingPageSettings{std::string(settings::diskImagePath), settings::outputRefreshMs, settings::backendCheckMs},
    };
    ServerSettings serverSettings;
    serverSettings.maxRequestHeadBytes = settings::maxRequestHeadBytes;

    asio::co_spawn(io, runScript(std::string(settings::scriptPath), outputChan, settings::maxLineBytes),
                   reportFailureOf("the script runner"));
    asio::co_spawn(io, collectOutput(outputChan, outputLog), reportFailureOf("the output collector"));
    asio::co_spawn(io,
                   startServer(std::string(settings::listenAddr), makeRoutes(services), serverSettings, loopExecutors),
                   reportFailureOf("the server"));

    asio::co_spawn(io, returnFreedMemory(settings::memoryReturnInterval), reportFailureOf("the memory trim"));

    std::vector<std::thread> pool;
    for (auto& loop : loops)
        pool.emplace_back([&loop] {
            auto work = asio::make_work_guard(*loop);
            runEventLoop(*loop);
        });
    for (;;) ::pause();
}
