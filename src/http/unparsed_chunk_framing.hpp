#pragma once

#include <string_view>

#include <boost/system/error_code.hpp>

namespace bootgate {

// Checks what a reader of a chunked body holds that the parser has not taken
// yet because it waits for the end of a line: a chunk-size line (after the
// CRLF that ends the previous chunk's data) of at most maxChunkLineBytes, or,
// once the last chunk's line is complete, a trailer section of at most
// maxTrailerSectionBytes. Beast's parser buffers both without limit.
boost::system::error_code checkUnparsedChunkFraming(std::string_view unparsed);

}  // namespace bootgate
