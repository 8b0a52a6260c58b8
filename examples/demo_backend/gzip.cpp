/*
 * Compresses the whole text in one deflate call into a buffer sized beforehand, and throws
 * std::runtime_error when zlib cannot start or finish.
 */
#include "gzip.hpp"

#include <zlib.h>

#include <stdexcept>

namespace demo {

std::string gzipCompress(std::string_view text)
{
    z_stream stream{};
    // 16 added to the window bits asks zlib for a gzip header and trailer.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // Asked after deflateInit2, deflateBound allows for the chosen settings and the gzip wrapper,
    // so one Z_FINISH call has room to complete.
    std::string compressed(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
    stream.avail_out = static_cast<uInt>(compressed.size());
    const int result = deflate(&stream, Z_FINISH);
    compressed.resize(stream.total_out);
    // Freed before the check below, so that the throw leaks no zlib state.
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("deflate did not finish");
    }
    return compressed;
}

}  // namespace demo
