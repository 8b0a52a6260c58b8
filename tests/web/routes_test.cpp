// The gateway's route table as a whole: status endpoints, waiting page and
// relay, chosen afresh for every request by probing a fixture backend.
#include "web/routes.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "capture/output_log.hpp"
#include "client/transport.hpp"
#include "server/listener.hpp"
#include "support/fd_capture.hpp"
#include "support/fixture_backend.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"
#include "support/unused_port.hpp"
#include "support/wait.hpp"
#include "web/status_endpoints.hpp"

namespace bootgate::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

// A backend whose root answers with a status chosen by the test (0: never
// answers), and whose other paths answer with what they were asked for.
class SwitchableBackend {
public:
    SwitchableBackend()
        : backend_([this](tcp::socket& socket) -> asio::awaitable<void> {
              beast::flat_buffer buffer;
              while (auto request = co_await backend_.readRequest(socket, buffer)) {
                  const std::string target(request->parsed.target());
                  if (target == "/") {
                      const int status = rootStatus;
                      if (status == 0) {
                          co_await test::readUntilClosed(socket);
                          co_return;
                      }
                      co_await test::writeRaw(
                          socket, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 4\r\n\r\nroot");
                  } else {
                      co_await test::writeRaw(socket,
                                              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                                  std::to_string(target.size() + 9) + "\r\n\r\nbackend: " + target);
                  }
                  if (closeAfterEachAnswer) {
                      co_return;
                  }
              }
          })
    {
    }

    std::atomic<int> rootStatus{200};
    // Closes the connection after every answer without saying so beforehand.
    std::atomic<bool> closeAfterEachAnswer{false};
    test::FixtureBackend& fixture() { return backend_; }

private:
    test::FixtureBackend backend_;
};

class WebRoutesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        diskImage = std::filesystem::temp_directory_path() / ("bootgate_disk_" + std::to_string(::getpid()));
        std::filesystem::remove(diskImage);
        server = std::make_unique<test::TestServer>();
        transport = std::make_unique<client::HttpTransport>();
    }

    // Serves the gateway's routes, in front of `backend` when given, else of
    // a port where nothing listens.
    void serve(SwitchableBackend* backend)
    {
        std::string port = backend ? backend->fixture().port() : test::unusedPort();
        gatewayBackend = std::make_unique<gateway::Backend>(
            *transport, gateway::BackendSettings{"127.0.0.1", port, std::chrono::milliseconds(300)});
        server->serve(makeRoutes(RouteDependencies{
            *gatewayBackend, outputLog, WaitingPageSettings{diskImage.string(), 10000, 15000}, server->bulkLane()}));
    }

    test::RawClient::Response get(const std::string& target, const std::string& method = "GET")
    {
        return test::roundTrip(server->port(), method + " " + target + " HTTP/1.1\r\nHost: gateway\r\n\r\n",
                               method == "HEAD");
    }

    void TearDown() override
    {
        server->stop();
        transport.reset();
        server.reset();
        std::filesystem::remove(diskImage);
    }

    std::filesystem::path diskImage;
    capture::OutputLog outputLog;
    std::unique_ptr<test::TestServer> server;
    std::unique_ptr<client::HttpTransport> transport;
    std::unique_ptr<gateway::Backend> gatewayBackend;
};

bool isWaitingPage(const test::RawClient::Response& response)
{
    return response.result_int() == 200 && response[beast::http::field::content_type] == "text/html; charset=utf-8" &&
           response.body().find("请稍候") != std::string::npos;
}

TEST_F(WebRoutesTest, ScriptOutputAnswersEveryMethodWithTheWholeLog)
{
    serve(nullptr);
    auto empty = get("/api/script_output");
    EXPECT_EQ(empty.result_int(), 200);
    EXPECT_EQ(empty.body(), "");
    EXPECT_EQ(empty[beast::http::field::content_type], "text/plain; charset=utf-8");

    outputLog.append(std::vector<std::string>{"booting\n", "步骤 2\n"});
    for (std::string method : {"GET", "POST", "PUT", "DELETE", "HEAD"}) {
        SCOPED_TRACE(method);
        auto response = get("/api/script_output?ignored=1", method);
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(response[beast::http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(response[beast::http::field::content_length],
                  std::to_string(std::string("booting\n步骤 2\n").size()));
        EXPECT_FALSE(response[beast::http::field::date].empty());
        EXPECT_EQ(response.count(beast::http::field::cache_control), 0u);
        if (method != "HEAD") {
            EXPECT_EQ(response.body(), "booting\n步骤 2\n");
        }
    }
}

std::int64_t residentKb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stoll(line.substr(6));
        }
    }
    return 0;
}

TEST_F(WebRoutesTest, StalledReadersOfALargeLogShareItsOneCopy)
{
    serve(nullptr);
    constexpr std::size_t logBytes = 16 << 20;
    std::vector<std::string> batch;
    for (std::size_t appended = 0; appended < logBytes; appended += batch.size() * 1000) {
        batch.clear();
        for (int i = 0; i < 100; ++i) {
            std::string line = std::to_string(appended + i * 1000);
            line.resize(1000, '.');
            line.back() = '\n';
            batch.push_back(std::move(line));
        }
        outputLog.append(batch);
    }
    EXPECT_TRUE(get("/api/script_output").body() == outputLog.snapshot().copy());

    // Readers that ask and never read: each answer waits on a full socket.
    const std::int64_t before = residentKb();
    std::vector<std::unique_ptr<test::RawClient>> stalled;
    for (int i = 0; i < 20; ++i) {
        stalled.push_back(std::make_unique<test::RawClient>(server->port()));
        stalled.back()->send("GET /api/script_output HTTP/1.1\r\nHost: gateway\r\n\r\n");
    }
    for (auto& reader : stalled) {
        ASSERT_TRUE(test::waitUntilReceiveQueueIsFull(reader->socket()));
    }
    const std::int64_t grownKb = residentKb() - before;
    // One copy of the log for any reader would pass half its size; the rest
    // is room for the sanitizers' own memory around 20 connections.
    EXPECT_LT(grownKb, static_cast<std::int64_t>(logBytes / 1024 / 2))
        << "20 stalled readers of a " << logBytes / 1024 << " KiB log took " << grownKb << " KiB";
}

// Only a log of bulkAnswerMinimum or more waits for the bulk lane, and either
// is framed by the writer, with no length of the route's own: a single chunk
// to an HTTP/1.1 client. How the lane writes it, and how any gathered body is
// framed, are the server's rules (tests/server/bulk_lane_test and
// response_writer_test).
TEST_F(WebRoutesTest, OnlyALargeLogWaitsForTheBulkLane)
{
    serve(nullptr);
    test::HeldLoop heldLane(server->bulkLane());
    outputLog.append(std::vector<std::string>{std::string(10 * 1024 - 1, 'x') + "\n"});
    test::RawClient smallReader(server->port());
    smallReader.send("GET /api/script_output HTTP/1.1\r\nHost: gateway\r\n\r\n");
    EXPECT_TRUE(smallReader.read().body() == outputLog.snapshot().copy());
    EXPECT_TRUE(smallReader.lastWasChunked());

    outputLog.append(std::vector<std::string>(1200, std::string(99, 'x') + "\n"));
    const std::string log = outputLog.snapshot().copy();
    ASSERT_GE(log.size(), bulkAnswerMinimum);
    test::RawClient reader(server->port());
    reader.send("GET /api/script_output HTTP/1.1\r\nHost: gateway\r\n\r\n");
    EXPECT_TRUE(reader.readHead());                        // chunked
    EXPECT_EQ(get("/api/check_backend").body(), "false");  // a request's time for a body byte to come
    EXPECT_EQ(reader.unread(), 0u) << "a body byte came while the lane was held";

    heldLane.release();
    EXPECT_TRUE(reader.readBody() == log);
}

TEST_F(WebRoutesTest, CheckBackendSaysWhetherTheRootAnswers200)
{
    SwitchableBackend backend;
    serve(&backend);
    struct Case {
        int rootStatus;
        std::string body;
    };
    for (const Case& c : {Case{200, "true"}, Case{503, "false"}, Case{204, "false"}, Case{0, "false"}}) {
        SCOPED_TRACE(c.rootStatus);
        backend.rootStatus = c.rootStatus;
        auto response = get("/api/check_backend");
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(response.body(), c.body);
        EXPECT_EQ(response[beast::http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(response[beast::http::field::content_length], std::to_string(c.body.size()));
    }
}

TEST_F(WebRoutesTest, ServesTheWaitingPageWhileTheBackendIsDown)
{
    serve(nullptr);
    for (std::string target :
         {"/", "/favicon.ico", "/api/other", "/api/script_output/", "/API/script_output", "/api/Check_backend"}) {
        SCOPED_TRACE(target);
        auto response = get(target);
        EXPECT_TRUE(isWaitingPage(response));
        EXPECT_NE(response.body().find("程序初始化中"), std::string::npos);
    }
    EXPECT_TRUE(isWaitingPage(get("/", "POST")));
    std::ofstream(diskImage) << "image";
    EXPECT_NE(get("/").body().find("程序启动中"), std::string::npos);
}

TEST_F(WebRoutesTest, RelaysEverythingButTheStatusPathsOnceTheBackendIsUp)
{
    SwitchableBackend backend;
    serve(&backend);
    outputLog.append(std::vector<std::string>{"kept by the gateway\n"});
    EXPECT_EQ(get("/page?x=1").body(), "backend: /page?x=1");
    EXPECT_EQ(get("/api/script_output/").body(), "backend: /api/script_output/");
    EXPECT_EQ(get("/api/script_output").body(), "kept by the gateway\n");
    EXPECT_EQ(get("/api/check_backend").body(), "true");

    // A root that answers slowly or with another status gets no traffic.
    for (int rootStatus : {0, 503}) {
        SCOPED_TRACE(rootStatus);
        backend.rootStatus = rootStatus;
        EXPECT_TRUE(isWaitingPage(get("/page")));
    }
    backend.rootStatus = 200;
    EXPECT_EQ(get("/page").body(), "backend: /page");
}

// The probe's connection carries the relayed request that follows it, even
// when the idle pool keeps nothing: one backend connection per request.
TEST_F(WebRoutesTest, RelaysOverTheConnectionItsProbeJustUsed)
{
    client::TransportSettings noIdleConnections;
    noIdleConnections.maxIdleConnectionsPerHost = 0;
    transport = std::make_unique<client::HttpTransport>(noIdleConnections);
    SwitchableBackend backend;
    serve(&backend);

    EXPECT_EQ(get("/first").body(), "backend: /first");
    EXPECT_EQ(get("/second").body(), "backend: /second");
    EXPECT_EQ(backend.fixture().connectionsAcceptedOnceAt(2), 2u);
    std::vector<std::string> targets;
    for (const auto& request : backend.fixture().requests()) {
        targets.emplace_back(request.parsed.target());
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"/", "/first", "/", "/second"}));
}

// The probe's connection is handed to the relay; a backend that closes after
// every answer must not make the relayed request fail, whatever its method.
TEST_F(WebRoutesTest, RelaysToABackendThatClosesAfterEveryAnswer)
{
    SwitchableBackend backend;
    backend.closeAfterEachAnswer = true;
    serve(&backend);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const auto answer =
            test::roundTrip(server->port(), "POST /post HTTP/1.1\r\nHost: gateway\r\nContent-Length: 3\r\n\r\nx=1");
        EXPECT_EQ(answer.result_int(), 200);
        EXPECT_EQ(answer.body(), "backend: /post");
    }
}

TEST_F(WebRoutesTest, StartServerAnnouncesItselfThenServes)
{
    serve(nullptr);
    const std::string listenAddr = "127.0.0.1:" + test::unusedPort();
    {
        test::FdCapture standardOutput(STDOUT_FILENO);
        test::IoThreads io;
        asio::co_spawn(io.context(),
                       server::startServer(listenAddr, std::make_shared<server::Router>(), server::ServerSettings{},
                                           {io.context().get_executor()}),
                       asio::detached);
        // The line goes out before the listener opens: once a client gets
        // in, it is there.
        ASSERT_TRUE(test::waitFor([&] {
            asio::io_context probeIo;
            tcp::socket probe(probeIo);
            boost::system::error_code ec;
            probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), std::stoi(listenAddr.substr(10))), ec);
            return !ec;
        }));
        EXPECT_EQ(standardOutput.text(), "Server listening on " + listenAddr + "\n");
        auto response = test::roundTrip(std::stoi(listenAddr.substr(10)), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(response.result_int(), 404);
    }

    // A port already taken: the failure is logged and the rest carries on.
    test::FdCapture standardError(STDERR_FILENO);
    test::FdCapture standardOutput(STDOUT_FILENO);
    test::IoThreads io;
    const std::string taken = "127.0.0.1:" + std::to_string(server->port());
    io.run(server::startServer(taken, std::make_shared<server::Router>(), server::ServerSettings{},
                               {io.context().get_executor()}));
    EXPECT_EQ(standardOutput.text(), "Server listening on " + taken + "\n");
    EXPECT_TRUE(std::regex_match(standardError.text(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp )" +
                                                                  taken + R"(: bind: address already in use\n)")))
        << standardError.text();
}

}  // namespace
}  // namespace bootgate::web
