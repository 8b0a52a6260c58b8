#pragma once

#include <cstddef>
#include <string>

namespace bootgate::http {

// The size line of one chunk ("1a2b\r\n"). Chunk framing is written by hand
// rather than with Beast's chunk helpers so that framing and data leave in
// one gathered write.
std::string chunkHeader(std::size_t size);

}  // namespace bootgate::http
