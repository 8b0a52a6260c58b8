// Cases of the line rules of script output, shared by the splitter's tests and
// the runner's tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bootgate::test {

inline constexpr std::size_t lineLimit = 65536;

enum class Stream { out, err };

struct ScriptWrite {
    Stream stream;
    std::string bytes;
};

struct LineCase {
    std::string name;
    std::vector<ScriptWrite> writes;  // in the order the script makes them
    std::vector<std::string> items;   // expected queue items, "\n" included
};

// Cases for a limit of lineLimit bytes per line.
std::vector<LineCase> lineCases();

// The bytes the splitter sees: every write to standard output, then every
// write to standard error.
std::string combinedOutput(const LineCase& lineCase);

}  // namespace bootgate::test
