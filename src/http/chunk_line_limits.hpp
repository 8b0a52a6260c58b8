#pragma once

#include <string_view>

#include <boost/system/error_code.hpp>

namespace bootgate::http {

// Checks the bytes a reader holds for a chunked body's parser that waits for
// a chunk-size line (after the CRLF that ends the previous chunk's data):
// that line may have at most maxChunkLineBytes before its CRLF, and after the
// last chunk's line the trailer section at most maxTrailerSectionBytes,
// whether or not they are complete yet. Beast's parser buffers both without
// limit, waiting for their ends.
boost::system::error_code checkChunkLine(std::string_view unparsed);

}  // namespace bootgate::http
