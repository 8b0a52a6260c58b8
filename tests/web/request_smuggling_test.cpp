// Request smuggling: the classic ways to make a front end and a backend
// disagree about where a request ends, sent to the whole gateway in front of a
// backend that records every byte it receives. Each is either rejected, with
// the connection closed, or relayed as exactly the one request the client
// sent; the request hidden inside never reaches the backend.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "capture/output_log.hpp"
#include "client/transport.hpp"
#include "support/fixture_backend.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"
#include "web/routes.hpp"

namespace bootgate::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

// Hidden in bodies below; the backend must never see it as a request.
constexpr std::string_view hidden = "GET /smuggled HTTP/1.1\r\nHost: g\r\n\r\n";

struct Case {
    const char* name;
    std::string request;
    // 0: relayed as one request to /a; else the status of the rejection.
    unsigned rejectedWith;
    // The body the backend must receive when relayed.
    std::string relayedBody = {};
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

using namespace std::string_literals;

std::string withHidden(std::string head)
{
    return head + std::string(hidden);
}

// The hidden request's length, in decimal and as a chunk size.
const std::string length = std::to_string(hidden.size());
const std::string chunkSize = [] {
    char digits[16];
    return std::string(digits, std::snprintf(digits, sizeof digits, "%zx", hidden.size()));
}();

// Trailer fields of 21 bytes each.
std::string manyTrailers(int count)
{
    std::string fields;
    for (int i = 0; i < count; ++i) {
        fields += "X-Trailer-" + std::to_string(100000 + i) + ": 1\r\n";
    }
    return fields;
}

std::vector<Case> cases()
{
    const std::string post = "POST /a HTTP/1.1\r\nHost: g\r\n";
    return {
        // Content-Length and Transfer-Encoding together.
        {"CL.TE", post + "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + std::string(hidden), 400},
        {"TE.CL",
         post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n" + chunkSize + "\r\n" + std::string(hidden) +
             "\r\n0\r\n\r\n",
         400},
        // Transfer-Encoding obfuscated so that one party may not see "chunked".
        {"TE with an unknown coding", withHidden(post + "Transfer-Encoding: xchunked\r\n\r\n"), 501},
        {"TE chunked then another coding", withHidden(post + "Transfer-Encoding: chunked, identity\r\n\r\n"), 501},
        {"TE chunked twice", withHidden(post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"),
         400},
        {"TE with space before the colon", withHidden(post + "Transfer-Encoding : chunked\r\n\r\n"), 400},
        {"TE folded onto the next line", withHidden(post + "Transfer-Encoding:\r\n chunked\r\n\r\n"), 400},
        {"TE after a bare LF", withHidden(post + "X: y\nTransfer-Encoding: chunked\r\n\r\n"), 400},
        {"TE after a bare CR", withHidden(post + "X: y\rTransfer-Encoding: chunked\r\n\r\n"), 400},
        {"TE with a vertical tab", withHidden(post + "Transfer-Encoding: \vchunked\r\n\r\n"), 400},
        {"TE in HTTP/1.0", withHidden("POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"), 400},
        {"TE name with a NUL", withHidden(post + "Transfer-Encoding\0: chunked\r\n\r\n"s), 400},
        // Transfer-Encoding spread over several lines is one list, read whole.
        {"TE quoted, then chunked on a second line",
         withHidden(post + "Transfer-Encoding: \"chunked\"\r\nTransfer-Encoding: chunked\r\n\r\n"), 400},
        {"TE quoted, then chunked after a tab on a second line",
         withHidden(post + "Transfer-Encoding: \"chunked\"\r\nTransfer-Encoding:\tchunked\r\n\r\n"), 400},
        {"TE empty, then chunked on a second line",
         withHidden(post + "Transfer-Encoding: \r\nTransfer-Encoding: chunked\r\n\r\n"), 400},
        {"TE with an empty list element", withHidden(post + "Transfer-Encoding: ,chunked\r\n\r\n"), 400},
        {"TE with a character outside a token", withHidden(post + "Transfer-Encoding: chunked/1\r\n\r\n"), 400},
        {"TE chunked with a parameter", withHidden(post + "Transfer-Encoding: chunked;q=1\r\n\r\n"), 400},
        {"TE another coding on its own line, then chunked",
         withHidden(post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"), 501},
        {"TE another coding with a quoted parameter",
         withHidden(post + "Transfer-Encoding: gzip;x=\"a,b\", chunked\r\n\r\n"), 501},
        // Targets that name no host.
        {"an http target without an authority", "GET http:/g/a HTTP/1.1\r\nHost: g\r\n\r\n", 400},
        {"an http target with an empty host", "GET http:///a HTTP/1.1\r\nHost: g\r\n\r\n", 400},
        {"a target of another scheme", "GET ftp://g/a HTTP/1.1\r\nHost: g\r\n\r\n", 400},
        // Chunk lines and trailers past their limits (4 KiB a line, 64 KiB of trailers).
        {"a chunk extension over 4 KiB",
         post + "Transfer-Encoding: chunked\r\n\r\n3;x=" + std::string(5000, 'a') + "\r\nabc\r\n0\r\n\r\n", 400},
        {"a last chunk's extension over 4 KiB",
         post + "Transfer-Encoding: chunked\r\n\r\n0;x=" + std::string(5000, 'a') + "\r\n\r\n", 400},
        {"a trailer field over 64 KiB",
         post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 400},
        {"a trailer section over 64 KiB",
         post + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + manyTrailers(4000) + "\r\n", 400},
        // Content-Length that two parsers may read differently.
        {"two Content-Lengths", withHidden(post + "Content-Length: 0\r\nContent-Length: " + length + "\r\n\r\n"), 400},
        {"a Content-Length list", withHidden(post + "Content-Length: " + length + ", " + length + "\r\n\r\n"), 400},
        {"a signed Content-Length", withHidden(post + "Content-Length: +" + length + "\r\n\r\n"), 400},
        {"a hexadecimal Content-Length", withHidden(post + "Content-Length: 0x" + chunkSize + "\r\n\r\n"), 400},
        {"Content-Length with space before the colon", withHidden(post + "Content-Length : " + length + "\r\n\r\n"),
         400},
        {"Content-Length folded", withHidden(post + "Content-Length:\r\n " + length + "\r\n\r\n"), 400},
        {"a NUL in a field value", withHidden(post + "X: a\0b\r\nContent-Length: 0\r\n\r\n"s), 400},
        // Chunk sizes that parse differently.
        {"a chunk size with a 0x prefix",
         post + "Transfer-Encoding: chunked\r\n\r\n0x" + chunkSize + "\r\n" + std::string(hidden) + "\r\n0\r\n\r\n",
         400},
        {"a negative chunk size",
         post + "Transfer-Encoding: chunked\r\n\r\n-" + chunkSize + "\r\n" + std::string(hidden) + "\r\n0\r\n\r\n",
         400},
        {"an overflowing chunk size",
         post + "Transfer-Encoding: chunked\r\n\r\n1000000000000000" + chunkSize + "\r\n" + std::string(hidden) +
             "\r\n0\r\n\r\n",
         400},
        {"a chunk longer than its size",
         post + "Transfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n" + std::string(hidden), 400},
        {"chunk lines ended by bare LF",
         post + "Transfer-Encoding: chunked\r\n\r\n" + chunkSize + "\n" + std::string(hidden) + "\n0\n\n", 400},
        // Forms that are valid and must be relayed as the one request they are.
        {"a body that looks like a request", post + "Content-Length: " + length + "\r\n\r\n" + std::string(hidden), 0,
         std::string(hidden)},
        {"chunked with an extension and a trailer",
         post + "Transfer-Encoding: cHuNkEd\r\n\r\n" + chunkSize + ";ext=\"x\"\r\n" + std::string(hidden) +
             "\r\n0\r\nX-Trailer: 1\r\n\r\n",
         0, std::string(hidden)},
        {"a tab before the coding", post + "Transfer-Encoding:\tchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0, "abc"},
        {"chunked with white space around it", post + "Transfer-Encoding:  CHUNKED \t\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0,
         "abc"},
        {"Content-Length named as hop-by-hop",
         post + "Connection: keep-alive, Content-Length\r\nContent-Length: " + length + "\r\n\r\n" +
             std::string(hidden),
         0, std::string(hidden)},
        {"Transfer-Encoding named as hop-by-hop",
         post + "Connection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkSize + "\r\n" +
             std::string(hidden) + "\r\n0\r\n\r\n",
         0, std::string(hidden)},
        {"an absolute-form target", "POST http://g/a HTTP/1.1\r\nHost: g\r\nContent-Length: 3\r\n\r\nabc", 0, "abc"},
        {"trailers just within their limits",
         post + "Transfer-Encoding: chunked\r\n\r\n3;x=" + std::string(4000, 'e') +
             "\r\nabc\r\n0\r\nX: " + std::string(60000, 't') + "\r\n\r\n",
         0, "abc"},
    };
}

// Answers every request with "ok" and records it; the root answers too, so
// the gateway finds the backend up.
class SmugglingTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        diskImage = std::filesystem::temp_directory_path() / ("bootgate_smuggling_" + std::to_string(::getpid()));
        server = std::make_unique<test::TestServer>();
        transport = std::make_unique<client::HttpTransport>();
        gatewayBackend = std::make_unique<gateway::Backend>(
            *transport, gateway::BackendSettings{"127.0.0.1", backend.port(), std::chrono::milliseconds(1000)});
        server->serve(makeRoutes(RouteDependencies{
            *gatewayBackend, outputLog, WaitingPageSettings{diskImage.string(), 10000, 15000}, server->bulkLane()}));
    }

    void TearDown() override
    {
        server->stop();
        transport.reset();
        server.reset();
    }

    // What the backend received from the relay, leaving out the probes of its root.
    std::vector<test::ReceivedRequest> relayed() const
    {
        std::vector<test::ReceivedRequest> result;
        for (auto& request : backend.requests()) {
            if (request.parsed.target() != "/") {
                result.push_back(request);
            }
        }
        return result;
    }

    test::FixtureBackend backend{[this](tcp::socket& socket) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        while (co_await backend.readRequest(socket, buffer)) {
            co_await test::writeRaw(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    }};
    std::filesystem::path diskImage;
    capture::OutputLog outputLog;
    std::unique_ptr<test::TestServer> server;
    std::unique_ptr<client::HttpTransport> transport;
    std::unique_ptr<gateway::Backend> gatewayBackend;
};

TEST_P(SmugglingTest, IsRejectedOrRelayedAsTheOneRequestItIs)
{
    const Case& c = GetParam();
    test::RawClient client(server->port());
    client.send(c.request);
    const auto response = client.read();
    if (c.rejectedWith != 0) {
        EXPECT_EQ(response.result_int(), c.rejectedWith);
        EXPECT_TRUE(client.closedByServer()) << "the connection stays open after a rejected request";
        EXPECT_TRUE(relayed().empty()) << relayed().front().raw;
        return;
    }
    ASSERT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "ok");
    // Whatever the client sends next is a request of its own, answered as such.
    client.send("GET /b HTTP/1.1\r\nHost: g\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(client.read().body(), "ok");
    const auto requests = relayed();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].parsed.target(), "/a");
    EXPECT_EQ(requests[0].parsed.body(), c.relayedBody);
    EXPECT_EQ(requests[0].parsed.count("X-Trailer"), 0u) << "request trailers are not passed on";
    EXPECT_EQ(requests[1].parsed.target(), "/b");
}

INSTANTIATE_TEST_SUITE_P(DesyncForms, SmugglingTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (char c : std::string(info.param.name)) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace bootgate::web
