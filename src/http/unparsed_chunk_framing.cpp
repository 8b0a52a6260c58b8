#include "http/unparsed_chunk_framing.hpp"

#include "http/framing_error.hpp"
#include "http/message_limits.hpp"

namespace bootgate {

boost::system::error_code checkUnparsedChunkFraming(std::string_view unparsed)
{
    const std::size_t lineStart = unparsed.starts_with("\r\n") ? 2 : 0;
    const std::size_t lineEnd = unparsed.find('\n', lineStart);
    // The line with its CR, which the limit does not count.
    const std::size_t lineBytes = (lineEnd == std::string_view::npos ? unparsed.size() : lineEnd) - lineStart;
    if (lineBytes > limits::maxChunkLineBytes + 1) return FramingError::chunkLineTooLong;
    // A complete line that the parser has not taken is the last chunk's: it
    // waits for the end of the trailer section.
    if (lineEnd != std::string_view::npos && unparsed.size() - lineEnd - 1 > limits::maxTrailerSectionBytes)
        return FramingError::trailerSectionTooLarge;
    return {};
}

}  // namespace bootgate
