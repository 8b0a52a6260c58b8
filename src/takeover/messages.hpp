// The lines the two gateways of a take-over say to each other, in order:
// the new one asks, the running one answers with the carried header and the
// descriptors (or refuses), the new one says it has started, and the
// running one lets go.
#pragma once

#include <cstddef>
#include <string_view>

namespace bootgate::takeover {

inline constexpr std::string_view requestLine = "take-over 1\n";
inline constexpr std::string_view startedLine = "started\n";
inline constexpr std::string_view goLine = "go\n";

inline constexpr std::string_view refusedVersion = "refused: this gateway speaks take-over 1\n";
inline constexpr std::string_view refusedNoPidFd =
    "refused: this system cannot tell another process when the script ends (no pidfd)\n";
inline constexpr std::string_view refusedBusy = "refused: this gateway cannot copy its state now\n";

inline constexpr std::size_t maxMessageLineBytes = 256;

}  // namespace bootgate::takeover
