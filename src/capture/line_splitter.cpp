/*
 * Keeps the fed bytes in one buffer and hands out lines by advancing offsets; the consumed front
 * is erased once per feed(), not once per line. Bytes before lineStart_ are already handed out,
 * and those from there to searchFrom_ hold no LF.
 */
#include "capture/line_splitter.hpp"

namespace bootgate::capture {

namespace {

std::string withoutTrailingCr(std::string_view line)
{
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return std::string(line);
}

}  // namespace

LineSplitter::LineSplitter(std::size_t maxLineBytes) : maxLineBytes_(maxLineBytes)
{
}

void LineSplitter::feed(std::string_view bytes)
{
    if (tooLong_) {
        return;
    }
    buffer_.erase(0, lineStart_);
    searchFrom_ -= lineStart_;
    lineStart_ = 0;
    buffer_.append(bytes);
}

std::optional<std::string> LineSplitter::nextLine()
{
    if (tooLong_) {
        return std::nullopt;
    }
    const std::size_t lineFeed = buffer_.find('\n', searchFrom_);
    const std::size_t lineEnd = lineFeed == std::string::npos ? buffer_.size() : lineFeed;
    // With a limit of 8, seven bytes and an LF pass, while eight bytes fail even before their LF
    // has arrived.
    if (lineEnd - lineStart_ >= maxLineBytes_) {
        tooLong_ = true;
        return std::nullopt;
    }
    if (lineFeed == std::string::npos) {
        // The next search begins at the new bytes, so a line arriving in pieces is not scanned
        // again.
        searchFrom_ = buffer_.size();
        return std::nullopt;
    }
    std::string line = withoutTrailingCr(std::string_view(buffer_).substr(lineStart_, lineFeed - lineStart_));
    lineStart_ = lineFeed + 1;
    searchFrom_ = lineStart_;
    return line;
}

std::optional<std::string> LineSplitter::finish()
{
    if (tooLong_) {
        return std::nullopt;
    }
    const std::string_view rest = std::string_view(buffer_).substr(lineStart_);
    if (rest.size() >= maxLineBytes_) {
        tooLong_ = true;
        return std::nullopt;
    }
    std::optional<std::string> last;
    if (!rest.empty()) {
        last = withoutTrailingCr(rest);
    }
    buffer_.clear();
    lineStart_ = 0;
    searchFrom_ = 0;
    return last;
}

}  // namespace bootgate::capture
