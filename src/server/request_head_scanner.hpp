#pragma once

#include <cstddef>
#include <string_view>

namespace bootgate::server {

// Finds the end of a request head as bytes arrive, and rejects the framing
// tricks that let two parties disagree about where a request ends: bare CR or
// LF, obsolete line folding, white space before a header's colon, and control
// bytes in a field. Beast's parser in the Boost we build against accepts some
// of these, so the server runs this scan over the raw head before parsing it.
class RequestHeadScanner {
public:
    enum class Result { needMore, complete, malformed, tooLarge };

    // Beast keeps a field's name and value in at most 64 KiB; a longer field
    // line, or more field lines than the limit, is answered like an
    // oversized head, before anything is parsed.
    static constexpr std::size_t maxFieldLineBytes = 65533;

    explicit RequestHeadScanner(std::size_t limit) : limit_(limit) {}

    // `data` holds every byte received so far for this head (the same prefix
    // on every call, possibly longer). Scans only what was not scanned before.
    // Empty lines before the request line count towards the limit.
    Result scan(std::string_view data);

    // Empty lines before the request line, which are ignored.
    std::size_t leadingBytes() const { return leading_; }
    // Size of the head once complete: request line through the empty line.
    std::size_t headSize() const { return headEnd_ - leading_; }

private:
    Result checkLine(std::string_view line);

    std::size_t limit_;
    std::size_t scanned_ = 0;  // start of the first line not yet checked
    std::size_t leading_ = 0;
    std::size_t headEnd_ = 0;
    std::size_t fieldLines_ = 0;
    bool sawRequestLine_ = false;
};

}  // namespace bootgate::server
