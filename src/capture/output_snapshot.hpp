// The output log as it was at one moment: shares the log's blocks, copies
// nothing, and stays unchanged while the log grows.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "capture/output_blocks.hpp"

namespace bootgate::capture {

class OutputSnapshot {
public:
    OutputSnapshot() = default;
    OutputSnapshot(std::shared_ptr<const OutputBlockTable> table, std::size_t size);

    std::size_t size() const { return size_; }

    // The bytes in order, one buffer per block, for a gathered write; valid
    // while this snapshot lives.
    std::vector<boost::asio::const_buffer> buffers() const;

    // The bytes as one string: a copy, for small logs and checks.
    std::string copy() const;

private:
    std::shared_ptr<const OutputBlockTable> table_;
    std::size_t size_ = 0;
};

}  // namespace bootgate::capture
