/*
 * Presents the first size_ bytes of a shared block table as a list of buffers, which copy() joins
 * into one string. The buffers own nothing: table_ keeps the blocks behind them alive.
 */
#include "capture/output_snapshot.hpp"

#include <algorithm>

namespace bootgate::capture {

OutputSnapshot::OutputSnapshot(std::shared_ptr<const OutputBlockTable> table, std::size_t size)
    : table_(std::move(table)), size_(size)
{
}

std::vector<boost::asio::const_buffer> OutputSnapshot::buffers() const
{
    std::vector<boost::asio::const_buffer> pieces;
    pieces.reserve((size_ + outputBlockBytes - 1) / outputBlockBytes);
    for (std::size_t start = 0, block = 0; start < size_; start += outputBlockBytes, ++block) {
        // Only the last piece can be shorter than a block: two blocks and one byte give three
        // pieces, the last of one byte. With size 0 the loop never touches table_, which is null
        // in a default-constructed snapshot.
        pieces.emplace_back(table_->slots[block].get(), std::min(outputBlockBytes, size_ - start));
    }
    return pieces;
}

std::string OutputSnapshot::copy() const
{
    std::string bytes;
    bytes.reserve(size_);
    for (const auto& piece : buffers()) {
        bytes.append(static_cast<const char*>(piece.data()), piece.size());
    }
    return bytes;
}

}  // namespace bootgate::capture
