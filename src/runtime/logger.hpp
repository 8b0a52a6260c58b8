// The process's log on standard error.
#pragma once

#include <string>
#include <string_view>

namespace bootgate {

// Writes "YYYY/MM/DD HH:MM:SS message" and a line end to standard error, with
// the local date and time, in a single write so that lines from concurrent
// callers never interleave. A message that already ends in "\n" gets no second
// one. Write errors are ignored.
void logLine(std::string_view message);

// The text in double quotes, ready to go into a log line: '"' and '\' are
// escaped with a backslash, control bytes as \n, \t and the like or \xHH,
// bytes that are not valid UTF-8 as \xHH, and valid but unprintable code
// points (such as format characters and non-ASCII spaces) as \uXXXX or
// \UXXXXXXXX. Printable UTF-8 stays as it is.
std::string quoteString(std::string_view text);

}  // namespace bootgate
