/*
 * Runs the gateway's backend check over real loopback sockets and compares its verdict with the
 * one expected. A table of cases gives the raw answer for each request target, the verdict, and
 * how many requests the backend must have seen; answerRequests plays the backend from that table,
 * one coroutine for each connection. Once the verdict is in, the requests the backend recorded are
 * compared byte for byte with the one form the probe may send. A separate test has the backend
 * redirect to the gateway's own listener, where the check must stop without sending anything.
 */
#include "gateway/probe.hpp"

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "client/transport.hpp"
#include "support/fixture_backend.hpp"
#include "support/unused_port.hpp"

namespace bootgate::gateway {
namespace {

using client::HttpTransport;

using namespace bootgate::test;
using namespace std::chrono_literals;
using asio::ip::tcp;

// The limit handed to the check. NeverAnswers has to sit it out in full, so it is kept far below
// the 5 s given to io.run.
constexpr auto timeLimit = 300ms;

// Content-Length is computed from `body`, so the reader can tell where the answer ends and use the
// connection again. `headers` must be empty or whole lines each ending in CRLF, because the
// Content-Length line follows it directly.
std::string answer(std::string_view statusLine, std::string_view headers = "", std::string_view body = "")
{
    return "HTTP/1.1 " + std::string(statusLine) + "\r\n" + std::string(headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// `location` goes in unescaped, so that the cases can send spaces, raw UTF-8 and backslashes as a
// careless backend would.
std::string redirect(std::string_view statusLine, std::string_view location)
{
    return answer(statusLine, "Location: " + std::string(location) + "\r\n");
}

// "/" redirects to "/1", "/1" to "/2" and so on, through every redirect status in turn; the last
// target answers 200.
std::map<std::string, std::string> redirectChain(int redirects)
{
    const std::string_view statuses[] = {"301 Moved Permanently", "302 Found", "303 See Other",
                                         "307 Temporary Redirect", "308 Permanent Redirect"};
    std::map<std::string, std::string> answers;
    for (int i = 0; i < redirects; ++i) {
        // With two redirects, "/" answers 301 to "/1", "/1" answers 302 to "/2", and "/2" is the
        // 200 added below. From the sixth redirect on, i % 5 starts over at 301.
        answers[i == 0 ? "/" : "/" + std::to_string(i)] = redirect(statuses[i % 5], "/" + std::to_string(i + 1));
    }
    answers["/" + std::to_string(redirects)] = answer("200 OK", "", "ready");
    return answers;
}

// What the backend does with a request. For nothingListening the backend still runs, but the test
// points the check at another port.
enum class Backend { answers, nothingListening, closesAtOnce, neverAnswers, endlessBody };

struct ProbeCase {
    std::string name;
    // Raw answer by request target, "{origin}" standing for the backend's "http://host:port"; 404
    // for other targets.
    std::map<std::string, std::string> answers;
    bool up;
    // Requests the backend must have recorded, followed redirects included. This tells a redirect
    // that was refused (1) from one that was followed to a bad end (2), where the verdict is the
    // same.
    std::size_t requests;
    Backend backend = Backend::answers;
};

std::string withOrigin(std::string text, const std::string& origin)
{
    // Searches from the start after every replacement, which ends because an origin does not
    // itself contain the placeholder. The 8 below is the placeholder's length.
    for (auto at = text.find("{origin}"); at != std::string::npos; at = text.find("{origin}")) {
        text.replace(at, 8, origin);
    }
    return text;
}

// Serves one connection until the client closes it or a write fails. The loop lets a followed
// redirect arrive on the same connection as the request before it.
asio::awaitable<void> answerRequests(FixtureBackend& backend, const ProbeCase& probeCase, tcp::socket& socket)
{
    beast::flat_buffer buffer;
    while (const auto request = co_await backend.readRequest(socket, buffer)) {
        // May be end(), as the cases that close or stay silent have empty tables. Only a branch
        // that has checked it, or whose case always lists "/", may look inside.
        const auto found = probeCase.answers.find(std::string(request->parsed.target()));
        switch (probeCase.backend) {
        case Backend::closesAtOnce: co_return;
        // Holds the connection open without a word, so that nothing but the time limit can end the
        // check.
        case Backend::neverAnswers: co_await readUntilClosed(socket); co_return;
        case Backend::endlessBody: {
            co_await writeRaw(socket, found->second);
            asio::steady_timer pause(socket.get_executor());
            // A chunk of six bytes, over and over, and never the zero chunk that would end the
            // body. The loop stops when a write fails, which happens once the probe has dropped
            // the connection; the case expects "up", so the verdict must not wait for the body's
            // end.
            while (!co_await writeRaw(socket, "6\r\nmore..\r\n")) {
                pause.expires_after(20ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            co_return;
        }
        case Backend::answers:
        case Backend::nothingListening: {
            const auto raw = found == probeCase.answers.end() ? answer("404 Not Found")
                                                              : withOrigin(found->second, backend.origin());
            if (co_await writeRaw(socket, raw)) {
                co_return;
            }
        }
        }
    }
}

// GoogleTest finds this by its name and prints the case's name with it instead of the object's raw
// bytes.
void PrintTo(const ProbeCase& probeCase, std::ostream* out)
{
    *out << probeCase.name;
}

class BackendProbe : public testing::TestWithParam<ProbeCase> {};

TEST_P(BackendProbe, AnswersWhetherTheRootEndsIn200)
{
    const ProbeCase& probeCase = GetParam();
    // The handler refers to `backend` while that is still being constructed. It first runs when a
    // connection arrives, and the check further down is what makes one.
    FixtureBackend backend([&](tcp::socket& socket) { return answerRequests(backend, probeCase, socket); });
    const auto port = probeCase.backend == Backend::nothingListening ? test::unusedPort() : backend.port();
    IoThreads io;
    HttpTransport transport;

    const auto started = Clock::now();
    const BackendSettings settings{backend.host(), port, timeLimit};
    EXPECT_EQ(io.run(checkBackend(transport, settings), 5s), probeCase.up);
    if (probeCase.backend == Backend::neverAnswers) {
        // Shows that the silent backend was given its whole time, and that the check did not fail
        // early for another reason.
        EXPECT_GE(Clock::now() - started, timeLimit);
    }

    const auto requests = backend.requests();
    EXPECT_EQ(requests.size(), probeCase.requests);
    for (const auto& request : requests) {
        // Comparing the raw bytes catches a field too many as well as one missing or out of order.
        // The Host is the same after a redirect, since the followed ones all lead back to this
        // backend.
        EXPECT_EQ(request.raw, "GET " + std::string(request.parsed.target()) +
                                   " HTTP/1.1\r\n"
                                   "Host: 127.0.0.1:" +
                                   port +
                                   "\r\n"
                                   "User-Agent: bootgate-probe\r\n"
                                   "Accept-Encoding: gzip\r\n\r\n");
    }
}

// A redirect to the gateway's own listener would have the gateway answer by
// checking the backend again, and again: the check ends as down there, and
// nothing is sent. The stand-in for the gateway answers 200 to anything.
TEST(BackendProbeRedirects, NeverAskTheGatewayItself)
{
    // Had the check followed the redirect, this 200 would make the backend count as up, so a wrong
    // turn shows in the verdict as well as in the request count.
    FixtureBackend gateway([&](tcp::socket& socket) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        while (co_await gateway.readRequest(socket, buffer)) {
            if (co_await writeRaw(socket, answer("200 OK"))) {
                co_return;
            }
        }
    });
    const std::string location = redirect("302 Found", gateway.origin() + "/");
    FixtureBackend backend([&](tcp::socket& socket) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        while (co_await backend.readRequest(socket, buffer)) {
            if (co_await writeRaw(socket, location)) {
                co_return;
            }
        }
    });
    const auto gatewayPort = static_cast<unsigned short>(std::stoi(gateway.port()));
    struct Case {
        std::string name;
        std::optional<server::ListenAddress> listening;
        bool up;
        std::size_t gatewayRequests;
    };
    // The last case is the control: the same redirect, with the gateway said to listen on another
    // port, is followed and gives one request. Should the port be 65535, the cast turns 65536 into
    // 0, which still differs.
    const Case cases[] = {
        {"on its address", server::ListenAddress{asio::ip::make_address("127.0.0.1"), gatewayPort}, false, 0},
        {"on every address", server::ListenAddress{std::nullopt, gatewayPort}, false, 0},
        {"on every address, IPv6 loopback", server::ListenAddress{asio::ip::make_address("::"), gatewayPort}, false, 0},
        {"elsewhere", server::ListenAddress{std::nullopt, static_cast<unsigned short>(gatewayPort + 1)}, true, 1},
    };
    IoThreads io;
    HttpTransport transport;
    std::size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BackendSettings settings{backend.host(), backend.port(), timeLimit, c.listening};
        EXPECT_EQ(io.run(checkBackend(transport, settings), 5s), c.up);
        // The recorded requests pile up over the cases, so each case is judged by the difference.
        EXPECT_EQ(gateway.requests().size() - before, c.gatewayRequests);
        before = gateway.requests().size();
    }
}

// The length is given because the data holds zero bytes; from the pointer alone the string would
// end before the first of them, after three bytes.
const std::string gzippedBody(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x4a\x4c\xce\x4e\xcd\x4b\x51\x28\x4a"
    "\x4d\x4c\xa9\xe4\x02\x00\x0f\x10\x73\xbe\x0e\x00\x00\x00",
    34);

// NineRedirects and TenRedirects mark the limit: ten requests reach "/9", which answers 200, while
// "/10" would take an eleventh that is not sent. RelativeLocation resolves "a/b/../ready?x=1"
// against "/" to "/a/ready?x=1". The cases with spaces or non-ASCII text list the percent-encoded
// target, so they pass only if the probe encodes it so. GoogleTest builds test names from the case
// names, which therefore hold letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackendProbe,
    testing::Values(
        ProbeCase{"Ok", {{"/", answer("200 OK", "", "ready")}}, true, 1},
        ProbeCase{"NoContent", {{"/", answer("204 No Content")}}, false, 1},
        ProbeCase{"Unauthorized", {{"/", answer("401 Unauthorized")}}, false, 1},
        ProbeCase{"Unavailable", {{"/", answer("503 Service Unavailable")}}, false, 1},
        ProbeCase{"FoundThenOk", {{"/", redirect("302 Found", "/ready")}, {"/ready", answer("200 OK")}}, true, 2},
        ProbeCase{"RedirectToNotFound", {{"/", redirect("302 Found", "/missing")}}, false, 2},
        ProbeCase{"AbsoluteLocation",
                  {{"/", redirect("301 Moved Permanently", "{origin}/ready?from=root")},
                   {"/ready?from=root", answer("200 OK")}},
                  true,
                  2},
        ProbeCase{"RelativeLocation",
                  {{"/", redirect("307 Temporary Redirect", "a/b/../ready?x=1")}, {"/a/ready?x=1", answer("200 OK")}},
                  true,
                  2},
        ProbeCase{"NineRedirects", redirectChain(9), true, 10}, ProbeCase{"TenRedirects", redirectChain(10), false, 10},
        ProbeCase{"RedirectWithoutLocation", {{"/", answer("302 Found")}, {"/ready", answer("200 OK")}}, false, 1},
        ProbeCase{"UnsupportedScheme", {{"/", redirect("302 Found", "ftp://127.0.0.1/")}}, false, 1},
        ProbeCase{"LocationWithSpace", {{"/", redirect("302 Found", "/a b")}, {"/a%20b", answer("200 OK")}}, true, 2},
        ProbeCase{
            "LocationInRawUtf8", {{"/", redirect("302 Found", "/über")}, {"/%C3%BCber", answer("200 OK")}}, true, 2},
        ProbeCase{
            "LocationInChinese",
            {{"/", redirect("302 Found", "{origin}/就绪?是")}, {"/%E5%B0%B1%E7%BB%AA?%E6%98%AF", answer("200 OK")}},
            true,
            2},
        ProbeCase{"LocationWithBackslash", {{"/", redirect("302 Found", "\\r1")}, {"/r1", answer("200 OK")}}, true, 2},
        ProbeCase{"UnparsableLocation", {{"/", redirect("302 Found", "http://[::1/")}}, false, 1},
        ProbeCase{"LocationWithSpaceInHost", {{"/", redirect("302 Found", "http://127.0.0 .1/")}}, false, 1},
        ProbeCase{"LocationWithoutHost", {{"/", redirect("302 Found", "http:///")}}, false, 1},
        ProbeCase{"GzipBody", {{"/", answer("200 OK", "Content-Encoding: gzip\r\n", gzippedBody)}}, true, 1},
        ProbeCase{"EarlyHintsThenOk",
                  {{"/", "HTTP/1.1 103 Early Hints\r\nLink: </app.css>; rel=preload\r\n\r\n" + answer("200 OK")}},
                  true,
                  1},
        ProbeCase{"MalformedAnswer", {{"/", "nonsense\r\n\r\n"}}, false, 1},
        ProbeCase{"EndlessBody",
                  {{"/", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"}},
                  true,
                  1,
                  Backend::endlessBody},
        ProbeCase{"ClosesWithoutAnswer", {}, false, 1, Backend::closesAtOnce},
        ProbeCase{"NeverAnswers", {}, false, 1, Backend::neverAnswers},
        ProbeCase{"NothingListening", {}, false, 0, Backend::nothingListening}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace bootgate::gateway
