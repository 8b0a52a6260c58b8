// Command-line options of the benchmark's load tools: "--name value" pairs.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

// Hands each "--name value" pair to `take`, which returns false for a name it
// does not know; then the tool stops with status 2.
template <typename Take>
void parseOptions(int argc, char* argv[], Take take)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (!take(key, std::string(argv[i + 1]))) {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            std::exit(2);
        }
    }
}

}  // namespace bench
