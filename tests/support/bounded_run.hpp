// Running an io_context for a test: on several threads, within a time limit,
// with a coroutine's failure surfacing as an exception.
#pragma once

#include <chrono>
#include <exception>

#include <boost/asio/io_context.hpp>

namespace bootgate::test {

// Runs `context` on `threads` threads, the calling one included, until it runs
// out of work or `limit` has passed.
void runWithin(boost::asio::io_context& context, int threads, std::chrono::steady_clock::duration limit);

// For co_spawn: lets a coroutine's exception escape from the io_context's run.
void rethrowFailure(std::exception_ptr failure);

}  // namespace bootgate::test
