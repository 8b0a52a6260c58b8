// The gateway's entry: starts the script runner, the output collector and the
// server, each on its loops (see main), then parks for the life of the process.
// Run as "bootgate --take-over", it starts the same gateway in place of the
// one already running (see takeOver).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
#include "runtime/logger.hpp"
#include "runtime/memory_return.hpp"
#include "runtime/unexpected_failure.hpp"
#include "runtime/write_all.hpp"
#include "server/accept_gate.hpp"
#include "server/connection_drain.hpp"
#include "server/listen_address.hpp"
#include "server/listener.hpp"
#include "settings.hpp"
#include "takeover/control_socket.hpp"
#include "takeover/hand_over.hpp"
#include "takeover/take_over.hpp"
#include "web/routes.hpp"

namespace asio = boost::asio;
using namespace bootgate;

namespace {

// A connection accepted just before a take-over may not have sent its first
// request yet: the gateway that accepted it waits this long for it.
constexpr std::chrono::seconds firstRequestGrace{2};

// Each loop runs on a thread of its own:
// - "capture" reads the script's pipes, splits lines and appends them to
//   the log, so that no client's I/O ever delays the script's output;
// - "listener" accepts connections and hands each to a serving loop, so
//   that a new connection never waits behind another's bulk writes; it also
//   answers take-over requests;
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
struct Loops {
    asio::io_context capture{1};
    asio::io_context listener{1};
    asio::io_context bulk{1};
    std::vector<std::unique_ptr<asio::io_context>> serving;
    std::vector<asio::io_context::executor_type> servingExecutors;

    Loops()
    {
        const unsigned servingThreads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        for (unsigned i = 0; i < servingThreads; ++i) {
            serving.push_back(std::make_unique<asio::io_context>(1));
            servingExecutors.push_back(serving.back()->get_executor());
        }
    }

    [[noreturn]] void runForever()
    {
        std::vector<std::thread> threads;
        threads.push_back(runOnThread(capture, "capture"));
        threads.push_back(runOnThread(listener, "listener"));
        threads.push_back(runOnThread(bulk, "bulk", 19));
        for (std::size_t i = 0; i < serving.size(); ++i) {
            threads.push_back(runOnThread(*serving[i], "serving-" + std::to_string(i + 1)));
        }
        for (;;) {
            ::pause();
        }
    }
};

// The gateway's parts, the same whether it starts afresh or takes over.
struct Gateway {
    Loops loops;
    capture::OutputChannel outputChan{loops.capture.get_executor(), settings::outputQueueCapacity};
    capture::OutputLog scriptOutput;
    capture::ScriptRunner runner{loops.capture.get_executor(), outputChan, settings::maxLineBytes};
    client::HttpTransport transport{[] {
        client::TransportSettings transportSettings;
        transportSettings.proxy = client::proxySettingsFromEnvironment();
        return transportSettings;
    }()};
    gateway::Backend backend{
        transport,
        gateway::BackendSettings{std::string(settings::backendHost), std::string(settings::backendPort),
                                 settings::probeTimeLimit, server::parseListenAddress(settings::listenAddr)}};
    web::RouteDependencies services{
        backend,
        scriptOutput,
        web::WaitingPageSettings{std::string(settings::diskImagePath), settings::outputRefreshMs,
                                 settings::backendCheckMs},
        loops.bulk.get_executor(),
    };
    MemoryReturn memoryReturn{loops.bulk.get_executor()};
    server::ConnectionDrain drain{loops.servingExecutors, firstRequestGrace};
    server::AcceptGate acceptGate{loops.listener.get_executor()};

    server::ServerSettings serverSettings()
    {
        server::ServerSettings serverSettings;
        serverSettings.maxRequestHeadBytes = settings::maxRequestHeadBytes;
        serverSettings.memoryReturn = &memoryReturn;
        serverSettings.drain = &drain;
        return serverSettings;
    }

    // Answers take-over requests on `control`, if there is one.
    void serveTakeOvers(capture::UniqueFd control, std::size_t logBytesBefore)
    {
        if (!control) {
            return;
        }
        asio::co_spawn(
            loops.listener,
            takeover::serveTakeOvers(std::move(control),
                                     takeover::HandOverParts{acceptGate, runner, scriptOutput, logBytesBefore, drain}),
            reportFailureOf("the take-over"));
    }
};

[[noreturn]] void startAfresh()
{
    auto& gateway = *new Gateway;  // lives as long as the process
    asio::co_spawn(gateway.loops.capture, gateway.runner.run(std::string(settings::scriptPath)),
                   reportFailureOf("the script runner"));
    asio::co_spawn(gateway.loops.capture, capture::collectOutput(gateway.outputChan, gateway.scriptOutput),
                   reportFailureOf("the output collector"));
    asio::co_spawn(gateway.loops.listener,
                   server::startServer(std::string(settings::listenAddr), web::makeRoutes(gateway.services),
                                       gateway.serverSettings(), gateway.loops.servingExecutors, &gateway.acceptGate),
                   reportFailureOf("the server"));
    // Without the take-over's directory (a gateway run by hand), it serves
    // all the same; "bootgate --take-over" then says why it cannot.
    if (!settings::takeOverSocket.empty()) {
        gateway.serveTakeOvers(takeover::listenForTakeOver(std::string(settings::takeOverSocket)).socket, 0);
    }
    gateway.loops.runForever();
}

[[noreturn]] void failTakeOver(const std::string& why)
{
    logLine("take-over: " + why);
    ::_exit(1);
}

// The new gateway: takes everything over from the running one, then serves.
// Nothing runs until the running gateway has let go, so that if this process
// fails or is killed before, the running one goes on as before.
[[noreturn]] void takeOver(int reportTo)
{
    auto& gateway = *new Gateway;  // lives as long as the process
    auto received = takeover::receiveGateway(std::string(settings::takeOverSocket), gateway.scriptOutput);
    if (!received.failure.empty()) {
        failTakeOver(received.failure);
    }
    auto listener = server::adoptListener(gateway.loops.listener.get_executor(), received.listener.release());
    if (listener.error) {
        failTakeOver("cannot use the listening socket: " + listener.error.message());
    }
    asio::co_spawn(gateway.loops.capture, gateway.runner.run(std::move(received.capture)),
                   reportFailureOf("the script runner"));
    asio::co_spawn(gateway.loops.capture, capture::collectOutput(gateway.outputChan, gateway.scriptOutput),
                   reportFailureOf("the output collector"));
    asio::co_spawn(
        gateway.loops.listener,
        server::acceptConnections(std::move(listener.acceptor), web::makeRoutes(gateway.services),
                                  gateway.serverSettings(), gateway.loops.servingExecutors, &gateway.acceptGate),
        reportFailureOf("the server"));
    gateway.serveTakeOvers(std::move(received.control), received.logBytes);
    if (const auto failure = takeover::confirmStarted(received.channel); !failure.empty()) {
        failTakeOver(failure);
    }
    logLine("take-over: process " + std::to_string(::getpid()) + " serves in place of process " +
            std::to_string(received.previousPid));
    writeAll(reportTo, "ok\n");
    ::close(reportTo);
    gateway.loops.runForever();
}

// "bootgate --take-over" returns once the new gateway serves (0) or has
// failed (1, with the reason on standard error); the new gateway itself goes
// on in a child of its own session, which outlives the command.
[[noreturn]] void runTakeOverCommand()
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        failTakeOver(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    const pid_t child = ::fork();
    if (child < 0) {
        failTakeOver(std::string("cannot start the new gateway: ") + std::strerror(errno));
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        takeOver(report[1]);
    }
    ::close(report[1]);
    char answer[3] = {};
    ssize_t got = 0;
    do {
        got = ::read(report[0], answer, sizeof answer);
    } while (got < 0 && errno == EINTR);
    if (got == 3 && std::string_view(answer, 3) == "ok\n") {
        ::_exit(0);
    }
    // The child said why on standard error; it is reaped so that the
    // command's end comes after its last word.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    // A peer that goes away must fail a write, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    // The one argument the gateway knows; any other is ignored, as the
    // gateway takes its settings from the build alone.
    const std::string_view takeOverFlag = "--take-over";
    if (argc == 2 && argv[1] == takeOverFlag) {
        if (settings::takeOverSocket.empty()) {
            failTakeOver("this build has no take-over socket");
        }
        runTakeOverCommand();
    }
    startAfresh();
}
