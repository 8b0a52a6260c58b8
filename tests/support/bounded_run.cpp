/*
 * Runs an io_context on the calling thread and its helpers under one time limit, and turns a
 * coroutine's stored exception back into a thrown one.
 */
#include "support/bounded_run.hpp"

#include <thread>
#include <vector>

namespace bootgate::test {

void runWithin(boost::asio::io_context& context, int threads, std::chrono::steady_clock::duration limit)
{
    // The jthreads join on destruction, so no helper outlives the call.
    std::vector<std::jthread> helpers;
    for (int i = 1; i < threads; ++i) {
        helpers.emplace_back([&context, limit] { context.run_for(limit); });
    }
    context.run_for(limit);
}

void rethrowFailure(std::exception_ptr failure)
{
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace bootgate::test
