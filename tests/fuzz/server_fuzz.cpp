// The server's connection loop, fed the fuzz input as everything a client
// sends on one connection: heads, bodies, pipelined requests and garbage.
// Besides crashes, leaks and hangs, it checks what the client gets back: a
// series of well-formed answers, of which an answer to a malformed request is
// the last.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/loopback_session.hpp"

namespace {

void require(bool condition, const char* what)
{
    if (condition) {
        return;
    }
    std::fprintf(stderr, "connection loop: %s\n", what);
    std::abort();
}

// The statuses the server itself answers a request it cannot serve with,
// always closing the connection afterwards.
bool closesTheConnection(unsigned status)
{
    return status == 400 || status == 417 || status == 431 || status == 501 || status == 505;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    using namespace bootgate::fuzz;
    static const auto router = echoRouter({4096, 1, 7, 300});
    const std::string_view input(reinterpret_cast<const char*>(bytes), size);
    const Exchange result = serveFromMemory(input, router);
    // An answer to HEAD has no body for the parser to find; a reset may have
    // cost the end of what was sent.
    if (!result.clean || input.find("HEAD") != std::string_view::npos) {
        return 0;
    }
    const auto answers = parseAnswers(result.received);
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
        require(!closesTheConnection(answers[i].status), "more answers after an error that closes the connection");
    }
    return 0;
}
