/*
 * Walks the received bytes line by line, keeping in scanned_ where the next unchecked line starts,
 * so that a later call with more bytes resumes there. scan() judges line ends and sizes, then
 * hands each line that is not empty to checkLine(), which takes the first as the request line and
 * the others as header fields. An empty line after the request line completes the head.
 */
#include "server/request_head_scanner.hpp"

#include "http/message_limits.hpp"
#include "http/token_chars.hpp"

namespace bootgate::server {
namespace {

bool isFieldValueChar(unsigned char c)
{
    return c == '\t' || (c >= 0x20 && c != 0x7f);
}

bool isRequestLineChar(unsigned char c)
{
    return c >= 0x20 && c != 0x7f;
}

}  // namespace

RequestHeadScanner::Result RequestHeadScanner::checkLine(std::string_view line)
{
    if (!sawRequestLine_) {
        sawRequestLine_ = true;
        for (unsigned char c : line) {
            if (!isRequestLineChar(c)) {
                return Result::malformed;
            }
        }
        return Result::needMore;
    }
    // front() needs a line that is not empty; scan() deals with empty ones before calling.
    if (line.front() == ' ' || line.front() == '\t') {
        return Result::malformed;  // obsolete folding
    }
    std::size_t colon = 0;
    while (colon < line.size() && http::isTokenChar(static_cast<unsigned char>(line[colon]))) {
        ++colon;
    }
    if (colon == 0 || colon == line.size() || line[colon] != ':') {
        return Result::malformed;
    }
    for (std::size_t i = colon + 1; i < line.size(); ++i) {
        if (!isFieldValueChar(static_cast<unsigned char>(line[i]))) {
            return Result::malformed;
        }
    }
    // Counted before comparing, so exactly maxFieldCount lines pass and the next one is too many.
    return ++fieldLines_ > http::limits::maxFieldCount ? Result::tooLarge : Result::needMore;
}

RequestHeadScanner::Result RequestHeadScanner::scan(std::string_view data)
{
    while (true) {
        std::size_t lf = data.find('\n', scanned_);
        std::size_t cr = data.find('\r', scanned_);
        // A CR that is the last byte so far is not judged yet, as its LF may come with the next
        // call.
        if (cr != std::string_view::npos && cr + 1 < data.size() && data[cr + 1] != '\n') {
            if (lf == std::string_view::npos || cr < lf) {
                return Result::malformed;  // bare CR
            }
        }
        if (lf == std::string_view::npos) {
            return data.size() > limit_ ? Result::tooLarge : Result::needMore;
        }
        if (lf == scanned_ || data[lf - 1] != '\r') {
            return Result::malformed;  // bare LF
        }
        std::size_t lineEnd = lf + 1;
        if (lineEnd > limit_) {
            return Result::tooLarge;
        }
        // Leaves out the CR LF: for "GET / HTTP/1.1" lf is 15 and the line has 14 characters.
        std::string_view line = data.substr(scanned_, lf - 1 - scanned_);
        if (sawRequestLine_ && line.size() > maxFieldLineBytes) {
            return Result::tooLarge;
        }
        scanned_ = lineEnd;
        if (line.empty()) {
            if (!sawRequestLine_) {
                leading_ = lineEnd;
                continue;
            }
            headEnd_ = lineEnd;
            return Result::complete;
        }
        if (const auto verdict = checkLine(line); verdict != Result::needMore) {
            return verdict;
        }
    }
}

}  // namespace bootgate::server
