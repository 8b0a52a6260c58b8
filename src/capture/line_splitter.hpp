// Splits a byte stream, fed in chunks of any size, into lines.
//
// A line ends at LF, which is not part of it; bytes after the last LF form a
// last line when the stream ends. One CR at the end of a line (before its LF,
// or as the last byte of a last line) is removed; any other CR stays. A line,
// its line end included, must fit in maxLineBytes, and a last line without LF
// in maxLineBytes - 1: either way at most maxLineBytes - 1 bytes before the
// LF or the end. The first line that does not fit ends the splitting.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bootgate::capture {

class LineSplitter {
public:
    explicit LineSplitter(std::size_t maxLineBytes);

    // Ignored once a line has been found too long.
    void feed(std::string_view bytes);

    // The next complete line, without its line end; nullopt when more bytes
    // are needed or a line has been found too long. Take every line before
    // feeding more, so that the buffer stays within one line.
    std::optional<std::string> nextLine();

    // Ends the stream, once nextLine() has returned nullopt: the last line if
    // bytes without LF remain and they fit.
    std::optional<std::string> finish();

    // The bytes of the line in progress: fed, not yet a line.
    std::string_view pending() const { return std::string_view(buffer_).substr(lineStart_); }

    // A line did not fit; nothing more comes out.
    bool tooLong() const { return tooLong_; }

private:
    std::size_t maxLineBytes_;
    std::string buffer_;
    std::size_t lineStart_ = 0;
    std::size_t searchFrom_ = 0;
    bool tooLong_ = false;
};

}  // namespace bootgate::capture
