/*
 * Measures, without consuming anything, the chunk-size line at the front of the held bytes and,
 * after a last chunk, its trailer section; an unfinished part counts with what has arrived so far.
 */
#include "http/chunk_line_limits.hpp"

#include <cctype>

#include "http/framing_error.hpp"
#include "http/message_limits.hpp"

namespace bootgate::http {

boost::system::error_code checkChunkLine(std::string_view unparsed)
{
    constexpr auto npos = std::string_view::npos;
    const std::size_t lineStart = unparsed.starts_with("\r\n") ? 2 : 0;
    const std::size_t lineEnd = unparsed.find('\n', lineStart);
    // The line with its CR, which the limit does not count.
    const std::size_t lineBytes = (lineEnd == npos ? unparsed.size() : lineEnd) - lineStart;
    if (lineBytes > limits::maxChunkLineBytes + 1) {
        return FramingError::chunkLineTooLong;
    }
    if (lineEnd == npos) {
        // Still short enough; whether this is the last chunk is judged once the line is whole.
        return {};
    }

    // last-chunk = 1*("0") [ chunk-ext ] CRLF, then the trailer section.
    const std::size_t digitsEnd = unparsed.find_first_not_of('0', lineStart);
    // "0\r\n" and "000;x\r\n" are last chunks, "0a\r\n" is ten bytes of data.
    const bool lastChunk =
        digitsEnd > lineStart && (digitsEnd == npos || !std::isxdigit(static_cast<unsigned char>(unparsed[digitsEnd])));
    if (!lastChunk) {
        return {};
    }
    const std::size_t sectionStart = lineEnd + 1;
    // Without trailers the blank line follows at once: "0\r\n\r\n" has a section of 2 bytes. Bytes
    // after the section's end are not counted.
    std::size_t sectionEnd = unparsed.substr(sectionStart).starts_with("\r\n") ? sectionStart + 2 : npos;
    if (sectionEnd == npos) {
        const std::size_t blankLine = unparsed.find("\r\n\r\n", sectionStart);
        if (blankLine != npos) {
            sectionEnd = blankLine + 4;
        }
    }
    const std::size_t sectionBytes = (sectionEnd == npos ? unparsed.size() : sectionEnd) - sectionStart;
    if (sectionBytes > limits::maxTrailerSectionBytes) {
        return FramingError::trailerSectionTooLarge;
    }
    return {};
}

}  // namespace bootgate::http
