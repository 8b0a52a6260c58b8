#include "capture/output_log.hpp"
#include "capture/writer_preferring_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace bootgate {
namespace {

constexpr std::size_t itemBytes = 1000;

std::string numberedItem(int number)
{
    std::string item = std::to_string(number);
    item.resize(itemBytes - 1, '.');
    return item + "\n";
}

TEST(OutputLog, ReadersSeeOnlyWholeItems)
{
    constexpr int itemCount = 500;
    std::string everything;
    for (int i = 0; i < itemCount; ++i) {
        everything += numberedItem(i);
    }

    OutputLog log;
    EXPECT_EQ(log.snapshot(), "");
    std::atomic<bool> writing = true;
    std::atomic<int> badSnapshots = 0;
    std::vector<std::jthread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (writing) {
                const std::string seen = log.snapshot();
                if (seen.size() % itemBytes != 0 || everything.compare(0, seen.size(), seen) != 0) {
                    ++badSnapshots;
                }
            }
        });
    }
    for (int i = 0; i < itemCount; ++i) {
        log.append(numberedItem(i));
    }
    writing = false;
    readers.clear();
    EXPECT_EQ(badSnapshots, 0);
    EXPECT_EQ(log.snapshot(), everything);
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
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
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
            std::shared_lock probe(mutex, std::try_to_lock);
            newReadersHeldBack = !probe.owns_lock();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(newReadersHeldBack);
    EXPECT_FALSE(writerIn);

    releaseReader = true;
    writer.join();
    EXPECT_TRUE(writerIn);
}

}  // namespace
}  // namespace bootgate
