// When memory is given back: after a burst of busy connections has fallen
// away, once, and never under a steady load.
#include "runtime/memory_return.hpp"

#include <atomic>
#include <cstddef>
#include <deque>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace bootgate {
namespace {

// Steps: +N marks N connections busy, -N marks N idle, 0 lets the lane run
// what was posted to it.
struct Case {
    const char* name;
    std::vector<int> steps;
    int trims;
};

TEST(MemoryReturn, TrimsOnceABurstHasFallenAway)
{
    const Case cases[] = {
        {"a burst that ends", {+100, -100, 0}, 1},
        {"a load below the worthy peak", {+63, -63, 0}, 0},
        {"the burst still winding down", {+100, -87, 0}, 0},
        {"an eighth of the peak left busy", {+100, -88, 0}, 1},
        {"a steady load that never falls far", {+80, -60, +60, -60, +60, -60, +60, -65, 0}, 0},
        {"two bursts, each given back", {+100, -100, 0, +100, -100, 0}, 2},
        // Falls in steps: one trim at each eighth of a worthy peak (625, 78, 9 busy).
        {"a large burst winding down", {+5000, -4375, 0, -600, 0, -25, 0}, 3},
        // While one trim waits for the lane, a second fall adds none: the
        // first, when it runs, covers both.
        {"two falls before the lane runs", {+1000, -900, +900, -1000, 0}, 1},
    };
    for (const auto& c : cases) {
        boost::asio::io_context lane;
        int trims = 0;
        MemoryReturn memory(lane.get_executor(), 64, [&trims] { ++trims; });
        for (const int step : c.steps) {
            for (int i = 0; i < step; ++i) {
                memory.busy();
            }
            for (int i = 0; i > step; --i) {
                memory.idle();
            }
            if (step == 0) {
                lane.restart();
                lane.run();
            }
        }
        EXPECT_EQ(trims, c.trims) << c.name;
    }
}

TEST(MemoryReturn, CountsBusyMarksFromManyThreads)
{
    boost::asio::io_context lane;
    std::atomic<int> trims = 0;
    MemoryReturn memory(lane.get_executor(), 64, [&trims] { ++trims; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&memory] {
            // A deque places its elements without moving them: marks neither copy nor move.
            std::deque<MemoryReturn::BusyMark> marks;
            for (int round = 0; round < 200; ++round) {
                for (int i = 0; i < 50; ++i) {
                    marks.emplace_back(&memory);
                }
                marks.clear();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    lane.run();
    // Whatever the interleaving, the count came back to zero: a burst of a
    // worthy size on top of it is given back once.
    const int before = trims;
    for (int i = 0; i < 64; ++i) {
        memory.busy();
    }
    for (int i = 0; i < 64; ++i) {
        memory.idle();
    }
    lane.restart();
    lane.run();
    EXPECT_EQ(trims, before + 1);
}

}  // namespace
}  // namespace bootgate
