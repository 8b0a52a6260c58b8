/*
 * Checks the log under concurrent readers, the stability of its snapshots and the mutex that
 * favours writers. Snapshots are compared with a known text while a writer appends, and by block
 * address after the log has grown. The mutex test sets its order through atomic flags: first a
 * reader holds the lock, then a writer waits, then new readers probe.
 */
#include "capture/output_log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/writer_preferring_mutex.hpp"

namespace bootgate::capture {
namespace {

constexpr std::size_t itemBytes = 1000;

std::string numberedItem(int number)
{
    std::string item = std::to_string(number);
    // Padded to 999 characters plus the newline, so any snapshot of whole items has a multiple of
    // 1000 bytes; the leading number tells the items apart.
    item.resize(itemBytes - 1, '.');
    return item + "\n";
}

// Items straddle the log's blocks (1000 does not divide their size) and come
// in batches of one to seven.
TEST(OutputLog, ReadersOnManyThreadsSeeWholeItemsAndAPrefix)
{
    constexpr int itemCount = 3000;
    std::vector<std::string> items;
    std::string everything;
    for (int i = 0; i < itemCount; ++i) {
        items.push_back(numberedItem(i));
        everything += items.back();
    }

    OutputLog log;
    EXPECT_EQ(log.snapshot().size(), 0u);
    EXPECT_TRUE(log.snapshot().buffers().empty());
    std::atomic<bool> writing = true;
    std::atomic<int> badSnapshots = 0;
    std::vector<std::jthread> readers;
    for (int r = 0; r < 6; ++r) {
        readers.emplace_back([&] {
            while (writing) {
                const std::string seen = log.snapshot().copy();
                // The remainder catches a torn item and the comparison catches wrong or reordered
                // bytes. A snapshot longer than the expected text also compares unequal.
                if (seen.size() % itemBytes != 0 || everything.compare(0, seen.size(), seen) != 0) {
                    ++badSnapshots;
                }
            }
        });
    }
    // next advances by the old batch before batch changes, and 7 % 7 + 1 starts again at 1. The
    // batches 1 to 7 cover 28 items, so 107 rounds take 2996; the last 4 go as 1, 2 and a third
    // batch cut from 3 to 1.
    for (std::size_t next = 0, batch = 1; next < items.size(); next += batch, batch = batch % 7 + 1) {
        log.append(std::span(items).subspan(next, std::min(batch, items.size() - next)));
    }
    writing = false;
    // Destroying a jthread joins it, so no reader is still counting when badSnapshots is read.
    readers.clear();
    EXPECT_EQ(badSnapshots, 0);
    EXPECT_TRUE(log.snapshot().copy() == everything);
}

TEST(OutputLog, ASnapshotStaysAsItWasAndSharesTheBytes)
{
    OutputLog log;
    log.append(std::vector<std::string>{std::string(100000, 'a')});
    const OutputSnapshot early = log.snapshot();
    const std::string earlyBytes = early.copy();
    ASSERT_EQ(early.size(), 100000u);

    // Enough to fill many blocks and to outgrow the table of blocks.
    std::vector<std::string> line{std::string(4096, 'b')};
    line.front().back() = '\n';
    // 4096 appends of 4096 bytes add 16 MiB to the first 100000 bytes.
    for (int i = 0; i < 4096; ++i) {
        log.append(line);
    }
    EXPECT_EQ(early.size(), 100000u);
    EXPECT_TRUE(early.copy() == earlyBytes);

    const OutputSnapshot late = log.snapshot();
    EXPECT_EQ(late.size(), 100000u + 4096u * line.front().size());
    const auto earlyPieces = early.buffers();
    const auto latePieces = late.buffers();
    // Must hold before the loop, which indexes latePieces by the positions of earlyPieces.
    ASSERT_GE(latePieces.size(), earlyPieces.size());
    for (std::size_t i = 0; i < earlyPieces.size(); ++i) {
        // Only the addresses are compared, since the last early piece may have grown longer in the
        // later snapshot.
        EXPECT_EQ(earlyPieces[i].data(), latePieces[i].data()) << "block " << i << " was copied";
    }
}

TEST(WriterPreferringMutex, WaitingWriterHoldsBackNewReaders)
{
    WriterPreferringMutex mutex;
    std::atomic<bool> readerHolds = false;
    std::atomic<bool> releaseReader = false;
    std::jthread reader([&] {
        std::shared_lock lock(mutex);
        readerHolds = true;
        while (!releaseReader) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // holds the lock until told
        }
    });
    // The writer may start only once the reader is in; otherwise it could take the lock first and
    // finish.
    while (!readerHolds) {
        std::this_thread::yield();
    }
    std::atomic<bool> writerIn = false;
    std::jthread writer([&] {
        std::unique_lock lock(mutex);
        writerIn = true;
    });

    // Readers keep arriving; once the writer waits, they must be turned away,
    // although a reader holds the lock and readers could share it.
    bool newReadersHeldBack = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!newReadersHeldBack && std::chrono::steady_clock::now() < giveUp) {
        {
            // try_to_lock keeps the probe from blocking behind the writer, and the inner scope
            // releases a lock it did get before the sleep.
            std::shared_lock probe(mutex, std::try_to_lock);
            newReadersHeldBack = !probe.owns_lock();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // looks again until the writer waits
    }
    // This must not be an ASSERT: returning here would join the writer, which waits for the
    // reader, which waits for releaseReader, and the test would hang.
    EXPECT_TRUE(newReadersHeldBack);
    EXPECT_FALSE(writerIn);

    // Has to come before the join, as the writer gets the lock only after the reader has left.
    releaseReader = true;
    writer.join();
    EXPECT_TRUE(writerIn);
}

}  // namespace
}  // namespace bootgate::capture
