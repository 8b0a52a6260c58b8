// How a GET that follows redirects ends, which peers it asks about, and where its connection goes.
// How a Location is read is redirect_location_test's; what the gateway makes of the status is
// the probe's (tests/gateway/probe_test.cpp).
#include "client/redirected_get.hpp"

#include <map>

#include <gtest/gtest.h>

#include "client/transport.hpp"
#include "support/fixture_backend.hpp"
#include "support/unused_port.hpp"

namespace bootgate::client {
namespace {

using namespace bootgate::test;
using namespace std::chrono_literals;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto timeLimit = 300ms;

std::string answer(std::string_view statusLine, std::string_view headers = "")
{
    return "HTTP/1.1 " + std::string(statusLine) + "\r\n" + std::string(headers) + "Content-Length: 0\r\n\r\n";
}

std::string redirect(std::string_view location)
{
    return answer("302 Found", "Location: " + std::string(location) + "\r\n");
}

// Answers each request by its target, 404 for the others; "" is an answer that never comes.
asio::awaitable<void> answerByTarget(FixtureBackend& backend, tcp::socket& socket,
                                     std::map<std::string, std::string> answers)
{
    beast::flat_buffer buffer;
    while (const auto request = co_await backend.readRequest(socket, buffer)) {
        const auto found = answers.find(std::string(request->parsed.target()));
        if (found != answers.end() && found->second.empty()) {
            co_await readUntilClosed(socket);
            co_return;
        }
        // In a local of its own: g++ 12 destroys a temporary made in a conditional among a
        // co_awaited call's arguments twice.
        const std::string raw = found == answers.end() ? answer("404 Not Found") : found->second;
        if (co_await writeRaw(socket, raw)) {
            co_return;
        }
    }
}

asio::awaitable<std::tuple<error_code, unsigned>> get(HttpTransport& transport, std::string url,
                                                      GetOptions options = {})
{
    options.deadline = Clock::now() + timeLimit;
    options.userAgent = "bootgate-test";
    co_return co_await getFollowingRedirects(transport, std::move(url), std::move(options));
}

struct EndCase {
    std::string name;
    std::map<std::string, std::string> answers;
    int maxRequests;
    error_code error;
    unsigned status;
    std::size_t requests;
    bool nothingListening = false;
};

void PrintTo(const EndCase& endCase, std::ostream* out)
{
    *out << endCase.name;
}

class GetEnd : public testing::TestWithParam<EndCase> {};

TEST_P(GetEnd, IsTheFinalAnswersStatusOrWhyThereIsNone)
{
    const EndCase& c = GetParam();
    FixtureBackend backend([&](tcp::socket& socket) { return answerByTarget(backend, socket, c.answers); });
    const auto port = c.nothingListening ? unusedPort() : backend.port();
    IoThreads io;
    HttpTransport transport;

    GetOptions options;
    options.maxRequests = c.maxRequests;
    const auto [ec, status] = io.run(get(transport, "http://127.0.0.1:" + port + "/", std::move(options)), 5s);
    EXPECT_EQ(ec, c.error) << ec.message();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(backend.requests().size(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetEnd,
    testing::Values(
        EndCase{"Ok", {{"/", answer("200 OK")}}, 10, {}, 200, 1},
        EndCase{"AnyStatusButARedirectIsFinal", {{"/", answer("503 Service Unavailable")}}, 10, {}, 503, 1},
        EndCase{"RedirectWithoutLocationIsFinal", {{"/", answer("302 Found")}}, 10, {}, 302, 1},
        EndCase{"RedirectsUpToTheLimit",
                {{"/", redirect("/1")}, {"/1", redirect("/2")}, {"/2", answer("200 OK")}},
                3,
                {},
                200,
                3},
        EndCase{"OneRedirectTooMany",
                {{"/", redirect("/1")}, {"/1", redirect("/2")}, {"/2", answer("200 OK")}},
                2,
                GetError::tooManyRedirects,
                0,
                2},
        EndCase{"RedirectToAnotherScheme", {{"/", redirect("ftp://127.0.0.1/")}}, 10, GetError::unsupportedUrl, 0, 1},
        EndCase{"UnreadableLocation", {{"/", redirect("http://[::1/")}}, 10, GetError::unsupportedUrl, 0, 1},
        EndCase{"NoAnswerBeforeTheDeadline", {{"/", ""}}, 10, asio::error::timed_out, 0, 1},
        EndCase{"NothingListening", {}, 10, asio::error::connection_refused, 0, 0, true}),
    [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

TEST(GetFollowingRedirects, RefusesAUrlItCannotGet)
{
    IoThreads io;
    HttpTransport transport;
    for (const std::string url : {"not a url", "http:///", "ftp://127.0.0.1/"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(std::get<0>(io.run(get(transport, url))), GetError::unsupportedUrl);
    }
}

// The peer behind a redirect is asked about once its connection is open, and nothing goes to one
// that is turned down; the first URL's peer is never asked.
TEST(GetFollowingRedirects, AsksAboutEachPeerARedirectLeadsTo)
{
    FixtureBackend target([&](tcp::socket& socket) {
        return answerByTarget(target, socket, {{"/there", answer("200 OK")}});
    });
    FixtureBackend first([&](tcp::socket& socket) {
        return answerByTarget(first, socket, {{"/", redirect(target.origin() + "/there")}});
    });
    IoThreads io;
    HttpTransport transport;

    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "allowed" : "turned down");
        std::vector<unsigned short> asked;
        GetOptions options;
        options.mayFollowTo = [&](const tcp::socket& socket) {
            asked.push_back(socket.remote_endpoint().port());
            return allowed;
        };
        const auto before = target.requests().size();
        const auto [ec, status] = io.run(get(transport, first.origin() + "/", std::move(options)));
        EXPECT_EQ(ec, allowed ? error_code() : error_code(GetError::peerRefused)) << ec.message();
        EXPECT_EQ(status, allowed ? 200u : 0u);
        EXPECT_EQ(asked, std::vector<unsigned short>{static_cast<unsigned short>(std::stoi(target.port()))});
        EXPECT_EQ(target.requests().size() - before, allowed ? 1u : 0u);
    }
}

// With no room in the idle pool, a connection serves a second GET only through the hand-over.
TEST(GetFollowingRedirects, HandsTheConnectionThatServedItOver)
{
    FixtureBackend backend([&](tcp::socket& socket) {
        return answerByTarget(backend, socket, {{"/", answer("200 OK")}});
    });
    IoThreads io;
    TransportSettings settings;
    settings.maxIdleConnectionsPerHost = 0;
    HttpTransport transport(settings);

    for (const bool handedOver : {false, true}) {
        SCOPED_TRACE(handedOver ? "handed over" : "not handed over");
        ConnectionHandOver handOver(transport);
        const auto before = backend.connectionsAccepted();
        for (int i = 0; i < 2; ++i) {
            GetOptions options;
            options.handOver = handedOver ? &handOver : nullptr;
            EXPECT_EQ(io.run(get(transport, backend.origin() + "/", std::move(options))),
                      std::tuple(error_code(), 200u));
        }
        // Each GET's connection was accepted before its answer came.
        EXPECT_EQ(backend.connectionsAccepted() - before, handedOver ? 1u : 2u);
    }
}

}  // namespace
}  // namespace bootgate::client
