#include "capture/output_log.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace bootgate::capture {

namespace {

constexpr std::size_t firstTableCapacity = 64;

}  // namespace

void OutputLog::append(std::span<const std::string> items)
{
    std::unique_lock lock(outputMutex_);
    for (const auto& item : items) {
        appendBytes(item);
    }
}

void OutputLog::appendText(std::string_view text)
{
    std::unique_lock lock(outputMutex_);
    appendBytes(text);
}

OutputSnapshot OutputLog::snapshot() const
{
    std::shared_lock lock(outputMutex_);
    return OutputSnapshot(blocks_, size_);
}

void OutputLog::appendBytes(std::string_view bytes)
{
    while (!bytes.empty()) {
        const std::size_t used = size_ % outputBlockBytes;
        const std::size_t taken = std::min(bytes.size(), outputBlockBytes - used);
        std::memcpy(blockFor(size_) + used, bytes.data(), taken);
        size_ += taken;
        bytes.remove_prefix(taken);
    }
}

// The block that holds byte `offset`, started when the offset opens it. Bytes
// at and beyond the log's length are seen by no reader, so the writer may
// fill them while readers read the blocks' earlier bytes.
char* OutputLog::blockFor(std::size_t offset)
{
    const std::size_t index = offset / outputBlockBytes;
    if (offset % outputBlockBytes == 0) {
        if (!blocks_ || index == blocks_->capacity) {
            auto larger = std::make_shared<OutputBlockTable>(blocks_ ? 2 * blocks_->capacity : firstTableCapacity);
            if (blocks_) {
                std::copy_n(blocks_->slots.get(), index, larger->slots.get());
            }
            blocks_ = std::move(larger);
        }
        blocks_->slots[index] = std::make_shared_for_overwrite<char[]>(outputBlockBytes);
    }
    return blocks_->slots[index].get();
}

}  // namespace bootgate::capture
