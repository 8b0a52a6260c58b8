// Storage of the output log: blocks of a fixed size, each filled once, front
// to back, and never changed afterwards; and the table that lists them.
#pragma once

#include <cstddef>
#include <memory>

namespace bootgate::capture {

inline constexpr std::size_t outputBlockBytes = 64 * 1024;

using OutputBlock = std::shared_ptr<char[]>;

// Slots below the number of blocks a reader saw never change: the writer only
// fills the next free slot, and a full table is replaced by a larger copy, so
// a reader keeps the table it saw for as long as it needs it.
struct OutputBlockTable {
    explicit OutputBlockTable(std::size_t capacity)
        : slots(std::make_unique<OutputBlock[]>(capacity)), capacity(capacity)
    {
    }

    std::unique_ptr<OutputBlock[]> slots;
    std::size_t capacity;
};

}  // namespace bootgate::capture
