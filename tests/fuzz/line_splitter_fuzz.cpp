// The script-output line splitter: fed in one piece and in random pieces it
// yields the same lines, and those match a plain split of the whole stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "capture/line_splitter.hpp"

namespace {

struct Split {
    std::vector<std::string> lines;
    bool tooLong = false;

    bool operator==(const Split&) const = default;
};

void require(bool condition, const char* what)
{
    if (condition) {
        return;
    }
    std::fprintf(stderr, "LineSplitter: %s\n", what);
    std::abort();
}

template <typename NextSize>
Split split(std::string_view data, std::size_t limit, NextSize nextSize)
{
    bootgate::capture::LineSplitter splitter(limit);
    Split result;
    std::size_t fed = 0;
    do {
        const std::size_t piece = std::min<std::size_t>(data.size() - fed, nextSize());
        splitter.feed(data.substr(fed, piece));
        fed += piece;
        while (auto line = splitter.nextLine()) {
            result.lines.push_back(std::move(*line));
        }
    } while (fed < data.size());
    if (auto last = splitter.finish()) {
        result.lines.push_back(std::move(*last));
    }
    result.tooLong = splitter.tooLong();
    return result;
}

// The rules, applied to the whole stream at once: lines end at LF, one CR
// before it (or ending the last line) goes, and the first line with
// limit - 1 bytes or more before its end stops everything.
Split reference(std::string_view data, std::size_t limit)
{
    Split result;
    while (!data.empty()) {
        const std::size_t lf = data.find('\n');
        std::string_view line = data.substr(0, lf);
        if (line.size() >= limit) {
            result.tooLong = true;
            break;
        }
        data.remove_prefix(lf == std::string_view::npos ? data.size() : lf + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        result.lines.emplace_back(line);
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    std::mt19937_64 random(std::hash<std::string_view>{}(data));
    // The limit of the real gateway, and one small enough to be reached.
    for (std::size_t limit : {std::size_t{65536}, std::size_t{1 + random() % 40}}) {
        const Split whole = split(data, limit, [&] { return data.size(); });
        for (const std::string& line : whole.lines) {
            require(line.size() < limit, "line does not fit the limit");
            require(line.find('\n') == std::string::npos, "line holds an LF");
        }
        require(split(data, limit, [] { return 1; }) == whole, "byte-by-byte feeding changes the lines");
        require(split(data, limit, [&] { return random() % 24; }) == whole, "random pieces change the lines");
        require(reference(data, limit) == whole, "lines differ from a plain split of the stream");
    }
    return 0;
}
