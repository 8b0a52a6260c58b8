// The sizes a peer controls inside one HTTP/1.1 message, other than the head
// as a whole (whose limit is a setting).
#pragma once

#include <cstddef>

namespace bootgate::http::limits {

// Beast stores a field's name and its value in at most 65,533 bytes each and
// throws beyond that, so no longer field may ever reach it.
inline constexpr std::size_t maxFieldBytes = 65533;
// A chunk-size line with its extensions, without its CRLF.
inline constexpr std::size_t maxChunkLineBytes = 4096;
// Field lines of one message, its head and trailers together. Each field
// costs its container a block of its own, some 80 bytes besides its text,
// so a head of a megabyte of empty fields would take 20 MB; this bounds
// that cost at a few dozen KiB, far above what clients and servers send.
inline constexpr std::size_t maxFieldCount = 1000;
// Everything after the last chunk's size line: the trailer fields and the
// empty line that ends the message.
inline constexpr std::size_t maxTrailerSectionBytes = 65536;

}  // namespace bootgate::http::limits
