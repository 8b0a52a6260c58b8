// The one reporter of exceptions that nothing here expects.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace bootgate {

// Logs "unexpected failure in WHERE: WHAT" for an exception that escaped a
// coroutine, a handler or an event handler, and counts it. Expected failures
// travel as error codes and outcomes; one that arrives here is a fault.
void reportUnexpectedFailure(const char* where, std::exception_ptr failure) noexcept;

// Counts an unexpected exception that its catcher reports in a line of its
// own (the relay's "http: proxy error: ..."), and returns its text.
std::string describeUnexpectedFailure(std::exception_ptr failure);

// How many have been reported or described since the process started, for tests and fuzzers.
std::uint64_t unexpectedFailureCount() noexcept;

// A co_spawn completion handler that reports the coroutine's exception, if any.
inline auto reportFailureOf(const char* where)
{
    return [where](std::exception_ptr failure) {
        if (failure) {
            reportUnexpectedFailure(where, failure);
        }
    };
}

}  // namespace bootgate
