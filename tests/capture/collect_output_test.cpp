/*
 * Runs a real script through the runner, the bounded queue and the collector, then compares the
 * log with the bytes that seq must have written. Both coroutines share one context on four
 * threads.
 */
#include "capture/collect_output.hpp"

#include <atomic>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "capture/script_runner.hpp"
#include "support/bounded_run.hpp"
#include "support/capture_line_cases.hpp"
#include "support/temp_dir.hpp"

namespace bootgate::capture {

namespace asio = boost::asio;
namespace {

TEST(CollectOutput, LogsAHundredThousandLinesInOrderOnce)
{
    test::TempDir dir;
    const auto script = dir.writeFile("script.sh", "seq 1 100000\n");
    std::string expected;
    for (int i = 1; i <= 100000; ++i) {
        expected += std::to_string(i) + "\n";
    }

    asio::io_context context(4);
    // With room for 100 items against 100000 lines, the runner depends on the collector making
    // room.
    OutputChannel outputChan(context.get_executor(), 100);
    OutputLog log;
    std::atomic<bool> collectorDone = false;
    asio::co_spawn(context, runScript(script.string(), outputChan, test::lineLimit), test::rethrowFailure);
    asio::co_spawn(context, collectOutput(outputChan, log), [&](std::exception_ptr failure) {
        test::rethrowFailure(failure);
        collectorDone = true;
    });
    test::runWithin(context, 4, std::chrono::minutes(1));

    ASSERT_TRUE(collectorDone);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two texts of 588895 bytes
    // each.
    EXPECT_TRUE(log.snapshot().copy() == expected) << "the log differs from seq's output";
    EXPECT_TRUE(log.snapshot().copy() == expected) << "the log changed after the collector ended";
}

}  // namespace
}  // namespace bootgate::capture
