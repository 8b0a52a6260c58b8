/*
 * Turns an exception_ptr into text by rethrowing it, and keeps a process-wide count that each
 * description raises, so a report is counted through describeUnexpectedFailure and not a second
 * time by itself.
 */
#include "runtime/unexpected_failure.hpp"

#include <atomic>
#include <string>

#include "runtime/logger.hpp"

namespace bootgate {

namespace {

std::atomic<std::uint64_t> reported{0};

}  // namespace

std::string describeUnexpectedFailure(std::exception_ptr failure)
{
    // Counted first, so that the count stands even if copying the text throws.
    reported.fetch_add(1, std::memory_order_relaxed);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

void reportUnexpectedFailure(const char* where, std::exception_ptr failure) noexcept
{
    try {
        logLine(std::string("unexpected failure in ") + where + ": " + describeUnexpectedFailure(failure));
    } catch (...) {
        // Out of memory for the line: the count still tells.
    }
}

std::uint64_t unexpectedFailureCount() noexcept
{
    return reported.load(std::memory_order_relaxed);
}

}  // namespace bootgate
