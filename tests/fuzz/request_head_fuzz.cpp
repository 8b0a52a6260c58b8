// The strict request-head scanner, fed the same bytes in one piece, byte by
// byte and in random growing prefixes, under a generous and a tight limit.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string_view>

#include "http/message_limits.hpp"
#include "server/request_head_scanner.hpp"

namespace {

using bootgate::server::RequestHeadScanner;
using Result = bootgate::server::RequestHeadScanner::Result;

struct Verdict {
    Result result;
    std::size_t leading = 0;
    std::size_t head = 0;
};

void require(bool condition, const char* what)
{
    if (condition) {
        return;
    }
    std::fprintf(stderr, "request head scanner: %s\n", what);
    std::abort();
}

// Scans growing prefixes of data, as the server does while bytes arrive, and
// checks what every answer promises about the bytes seen so far.
template <typename NextSize>
Verdict scanInPieces(std::string_view data, std::size_t limit, NextSize nextSize)
{
    bootgate::server::RequestHeadScanner scanner(limit);
    std::size_t seen = 0;
    for (;;) {
        seen = std::min<std::size_t>(data.size(), seen + nextSize());
        const std::string_view prefix = data.substr(0, seen);
        const Result result = scanner.scan(prefix);
        if (result == Result::tooLarge) {
            require(seen > std::min(limit, bootgate::server::RequestHeadScanner::maxFieldLineBytes) ||
                        static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), '\n')) >
                            bootgate::http::limits::maxFieldCount,
                    "too large with few bytes and few lines");
        }
        if (result == Result::complete) {
            const std::size_t leading = scanner.leadingBytes();
            const std::size_t head = scanner.headSize();
            require(leading + head <= seen, "head reaches past the bytes received");
            require(leading + head <= limit, "complete head beyond the limit");
            require(leading % 2 == 0 && prefix.substr(0, leading).find_first_not_of("\r\n") == std::string_view::npos,
                    "leading bytes are not empty lines");
            const std::string_view headBytes = prefix.substr(leading, head);
            require(head >= 5 && headBytes.ends_with("\r\n\r\n"), "head does not end with an empty line");
            require(headBytes.substr(0, 2) != "\r\n", "head starts with an empty line");
            // Only CRLF pairs end lines inside an accepted head.
            for (std::size_t i = 0; i < headBytes.size(); ++i) {
                if (headBytes[i] == '\r') {
                    require(i + 1 < headBytes.size() && headBytes[i + 1] == '\n', "bare CR");
                }
                if (headBytes[i] == '\n') {
                    require(i > 0 && headBytes[i - 1] == '\r', "bare LF");
                }
            }
            require(headBytes.find("\r\n\r\n") == head - 4, "head goes on after its empty line");
            return {result, leading, head};
        }
        if (result != Result::needMore || seen == data.size()) {
            return {result};
        }
    }
}

bool rejected(Result result)
{
    return result == Result::malformed || result == Result::tooLarge;
}

void compare(const Verdict& whole, const Verdict& pieces, std::size_t size, std::size_t limit)
{
    if (size <= limit + 1) {
        // The server never holds more than the limit and one byte of a head
        // it has not judged yet; within that, the split must not matter.
        require(whole.result == pieces.result, "verdict depends on how the bytes arrive");
    } else {
        // Past the limit, "too large" may win over a framing error further on.
        require(whole.result == pieces.result || (rejected(whole.result) && rejected(pieces.result)),
                "verdict depends on how the bytes arrive");
    }
    require(whole.leading == pieces.leading && whole.head == pieces.head, "head bounds depend on the split");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    // Split points and the tight limit come from the input itself, so every
    // finding replays exactly.
    std::mt19937_64 random(std::hash<std::string_view>{}(data));
    const std::size_t limits[] = {1 << 20, 1 + random() % (size + 8)};
    for (std::size_t limit : limits) {
        const Verdict whole = scanInPieces(data, limit, [&] { return data.size(); });
        compare(whole, scanInPieces(data, limit, [] { return 1; }), size, limit);
        compare(whole, scanInPieces(data, limit, [&] { return random() % 16; }), size, limit);
    }
    return 0;
}
