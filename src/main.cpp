// The gateway's entry: starts the script runner, the output collector and the
// server, each on its loops (see main), then parks for the life of the process.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "capture/collect_output.hpp"
#include "capture/output_channel.hpp"
#include "capture/output_log.hpp"
#include "capture/script_runner.hpp"
#include "client/transport.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/memory_return.hpp"
#include "runtime/unexpected_failure.hpp"
#include "server/listen_address.hpp"
#include "server/listener.hpp"
#include "settings.hpp"
#include "web/routes.hpp"

namespace asio = boost::asio;
using namespace bootgate;

int main()
{
    // A peer that goes away must fail a write, not end the process.
    ::signal(SIGPIPE, SIG_IGN);

    // Each loop runs on a thread of its own:
    // - "capture" reads the script's pipes, splits lines and appends them to
    //   the log, so that no client's I/O ever delays the script's output;
    // - "listener" accepts connections and hands each to a serving loop, so
    //   that a new connection never waits behind another's bulk writes;
    // - "serving-N" (two to four) each serve the connections given to them
    //   from start to end, backend exchanges included, so that no request's
    //   work crosses threads;
    // - "bulk", at the lowest priority (nice 19), writes the bodies of large
    //   log answers (/api/script_output beyond 64 KiB): their connection's
    //   socket is handed to it for the write and handed back after, so that
    //   readers of a chatty boot never take the CPU the launch script needs,
    //   and no interactive request (the check, relays, the waiting page)
    //   waits behind a log answer on any loop; it also runs the occasional
    //   memory trim once a burst of busy connections is over.
    // All the others run at the process's own priority.
    // What crosses threads: the log (capture appends under its lock, serving
    // loops take snapshots of it), the transport (its idle backend
    // connections on a shelf per loop under one mutex, and its name look-ups
    // on threads of their own) and the log on standard error.
    asio::io_context captureLoop(1);
    asio::io_context listenerLoop(1);
    asio::io_context bulkLoop(1);
    const unsigned servingThreads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    std::vector<std::unique_ptr<asio::io_context>> servingLoops;
    std::vector<asio::io_context::executor_type> servingExecutors;
    for (unsigned i = 0; i < servingThreads; ++i) {
        servingLoops.push_back(std::make_unique<asio::io_context>(1));
        servingExecutors.push_back(servingLoops.back()->get_executor());
    }
    capture::OutputChannel outputChan(captureLoop.get_executor(), settings::outputQueueCapacity);
    capture::OutputLog scriptOutput;

    client::TransportSettings transportSettings;
    transportSettings.proxy = client::proxySettingsFromEnvironment();
    client::HttpTransport transport(transportSettings);

    const gateway::Backend backend(
        transport,
        gateway::BackendSettings{std::string(settings::backendHost), std::string(settings::backendPort),
                                 settings::probeTimeLimit, server::parseListenAddress(settings::listenAddr)});
    web::RouteDependencies services{
        backend,
        scriptOutput,
        web::WaitingPageSettings{std::string(settings::diskImagePath), settings::outputRefreshMs,
                                 settings::backendCheckMs},
        bulkLoop.get_executor(),
    };
    server::ServerSettings serverSettings;
    serverSettings.maxRequestHeadBytes = settings::maxRequestHeadBytes;
    MemoryReturn memoryReturn(bulkLoop.get_executor());
    serverSettings.memoryReturn = &memoryReturn;

    asio::co_spawn(captureLoop,
                   capture::runScript(std::string(settings::scriptPath), outputChan, settings::maxLineBytes),
                   reportFailureOf("the script runner"));
    asio::co_spawn(captureLoop, capture::collectOutput(outputChan, scriptOutput),
                   reportFailureOf("the output collector"));
    asio::co_spawn(listenerLoop,
                   server::startServer(std::string(settings::listenAddr), web::makeRoutes(services), serverSettings,
                                       servingExecutors),
                   reportFailureOf("the server"));

    std::vector<std::thread> threads;
    threads.push_back(runOnThread(captureLoop, "capture"));
    threads.push_back(runOnThread(listenerLoop, "listener"));
    threads.push_back(runOnThread(bulkLoop, "bulk", 19));
    for (unsigned i = 0; i < servingThreads; ++i) {
        threads.push_back(runOnThread(*servingLoops[i], "serving-" + std::to_string(i + 1)));
    }
    for (;;) {
        ::pause();
    }
}
