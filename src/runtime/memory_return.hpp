// Gives memory back to the system when the work that held it ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include <boost/asio/any_io_executor.hpp>

namespace bootgate {

// A burst of busy connections leaves malloc's per-thread arenas full of freed
// buffers and coroutine frames, with the small blocks that live on (Asio's
// socket registrations, the connections left idle) scattered between them.
// free() gives back only the end of an arena, so those pages stay resident
// until malloc_trim(0), which releases free pages wherever they are.
//
// So the trim follows the work: callers mark connections busy and idle, and
// once the number of busy ones falls to an eighth of a peak of at least
// `worthyPeak`, one trim runs on `lane` (a thread at low priority, so it
// takes no CPU the serving loops or the launch script want). The memory of a
// burst comes back within moments of the burst's end; a steady load, which
// never falls that far from a peak that large, pays for no trim. Safe to call
// from any thread.
class MemoryReturn {
public:
    MemoryReturn(boost::asio::any_io_executor lane, std::size_t worthyPeak = 64,
                 std::function<void()> giveBack = trimHeap);

    void busy() noexcept;
    void idle() noexcept;

    // busy() for its lifetime; does nothing for a null MemoryReturn.
    class BusyMark {
    public:
        explicit BusyMark(MemoryReturn* memory) noexcept : memory_(memory)
        {
            if (memory_) {
                memory_->busy();
            }
        }
        ~BusyMark()
        {
            if (memory_) {
                memory_->idle();
            }
        }
        BusyMark(const BusyMark&) = delete;
        BusyMark& operator=(const BusyMark&) = delete;

    private:
        MemoryReturn* memory_;
    };

    static void trimHeap();

private:
    static constexpr std::size_t fallFactor = 8;

    boost::asio::any_io_executor lane_;
    const std::size_t worthyPeak_;
    const std::function<void()> giveBack_;
    std::atomic<std::size_t> busy_{0};
    // The most busy at once since the last trim was asked for.
    std::atomic<std::size_t> peak_{0};
    std::atomic<bool> pending_{false};
};

}  // namespace bootgate
