#include "capture/output_log.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace bootgate {

namespace {

constexpr std::size_t firstTableCapacity = 64;

}  // namespace

void OutputLog::append(std::span<const std::string> items)
{
    std::unique_lock lock(outputMutex);
    for (const auto& item : items) {
        appendBytes(item);
    }
}

void OutputLog::append(std::string_view item)
{
    std::unique_lock lock(outputMutex);
    appendBytes(item);
}

OutputSnapshot OutputLog::snapshot() const
{
    std::shared_lock lock(outputMutex);
    return OutputSnapshot(scriptOutput, outputSize_);
}

void OutputLog::appendBytes(std::string_view bytes)
{
    while (!bytes.empty()) {
        const std::size_t used = outputSize_ % outputBlockBytes;
        const std::size_t taken = std::min(bytes.size(), outputBlockBytes - used);
        std::memcpy(blockFor(outputSize_) + used, bytes.data(), taken);
        outputSize_ += taken;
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
        if (!scriptOutput || index == scriptOutput->capacity) {
            auto larger =
                std::make_shared<OutputBlockTable>(scriptOutput ? 2 * scriptOutput->capacity : firstTableCapacity);
            if (scriptOutput) {
                std::copy_n(scriptOutput->slots.get(), index, larger->slots.get());
            }
            scriptOutput = std::move(larger);
        }
        scriptOutput->slots[index] = std::make_shared_for_overwrite<char[]>(outputBlockBytes);
    }
    return scriptOutput->slots[index].get();
}

}  // namespace bootgate
