// The script's output as one growing text (the process has one, main's
// `scriptOutput`): one writer appends whole lines, any number of readers
// share what has been appended.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "capture/output_blocks.hpp"
#include "capture/output_snapshot.hpp"
#include "capture/writer_preferring_mutex.hpp"

namespace bootgate::capture {

class OutputLog {
public:
    // Appends the items in order under one exclusive hold, so readers never
    // see part of an item, and a batch costs one hand-over of the lock.
    void append(std::span<const std::string> items);
    // Appends bytes that end with a whole line (a log carried over from
    // another gateway) under one exclusive hold.
    void appendText(std::string_view text);

    // Everything appended so far. Takes the shared lock only for as long as it
    // takes to note the block table and the length, whatever the log's size:
    // the bytes themselves are shared, never copied.
    OutputSnapshot snapshot() const;

private:
    // Under the exclusive lock.
    void appendBytes(std::string_view bytes);
    char* blockFor(std::size_t offset);

    std::shared_ptr<OutputBlockTable> blocks_;
    std::size_t size_ = 0;
    mutable WriterPreferringMutex outputMutex_;
};

}  // namespace bootgate::capture
