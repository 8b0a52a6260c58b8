#include "runtime/memory_return.hpp"

#include <malloc.h>

#include <boost/asio/post.hpp>

namespace bootgate {

MemoryReturn::MemoryReturn(boost::asio::any_io_executor lane, std::size_t worthyPeak, std::function<void()> giveBack)
    : lane_(std::move(lane)), worthyPeak_(worthyPeak), giveBack_(std::move(giveBack))
{
}

void MemoryReturn::trimHeap()
{
    ::malloc_trim(0);
}

void MemoryReturn::busy() noexcept
{
    const std::size_t now = busy_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void MemoryReturn::idle() noexcept
{
    const std::size_t now = busy_.fetch_sub(1, std::memory_order_relaxed) - 1;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    if (peak < worthyPeak_ || now > peak / fallFactor) {
        return;
    }
    // The peak starts again from here; of two threads that see the fall, one asks.
    if (!peak_.compare_exchange_strong(peak, now, std::memory_order_relaxed)) {
        return;
    }
    // A trim already asked for and not yet begun covers this one too.
    if (pending_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    boost::asio::post(lane_, [this] {
        pending_.store(false, std::memory_order_release);
        giveBack_();
    });
}

}  // namespace bootgate
