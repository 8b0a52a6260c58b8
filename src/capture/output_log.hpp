// The script's output as one growing text: one writer appends whole lines,
// any number of readers take copies.
#pragma once

#include "capture/writer_preferring_mutex.hpp"

#include <string>
#include <string_view>

namespace bootgate {

class OutputLog {
public:
    // Appends under one exclusive hold, so readers never see part of `item`.
    void append(std::string_view item);

    // Everything appended so far. The lock is held only for the copy, so a
    // slow client writing the copy out never holds up the writer.
    std::string snapshot() const;

private:
    std::string scriptOutput;
    mutable WriterPreferringMutex outputMutex;
};

}  // namespace bootgate
