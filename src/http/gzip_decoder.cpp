/*
 * Inflates gzip data through one zlib stream whose position carries over between calls. feed()
 * only points the stream at the caller's bytes; decode() then turns them into output, crossing
 * from one gzip member into the next by itself. finish() turns a stop inside a member into an
 * error. The first error is kept in error_, and from then on decode() writes nothing.
 */
#include "http/gzip_decoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

namespace bootgate::http {
namespace {

// Adding 16 to the window bits makes zlib expect and check a gzip wrapper.
constexpr int gzipWindowBits = 16 + MAX_WBITS;
constexpr unsigned char gzipFirstByte = 0x1F;

}  // namespace

void GzipDecoder::StreamDeleter::operator()(z_stream_s* stream) const noexcept
{
    inflateEnd(stream);
    delete stream;
}

GzipDecoder::GzipDecoder()
{
    // A plain unique_ptr owns the stream until zlib has set it up, so a failed initialisation
    // frees the memory without calling inflateEnd.
    auto stream = std::make_unique<z_stream>();
    const int result = inflateInit2(stream.get(), gzipWindowBits);
    if (result == Z_MEM_ERROR) {
        throw std::bad_alloc();
    }
    if (result != Z_OK) {
        throw std::runtime_error("gzip decoder: cannot initialise zlib");
    }
    stream_.reset(stream.release());
}

GzipDecoder::~GzipDecoder() = default;
GzipDecoder::GzipDecoder(GzipDecoder&&) noexcept = default;
GzipDecoder& GzipDecoder::operator=(GzipDecoder&&) noexcept = default;

void GzipDecoder::feed(std::string_view compressed)
{
    if (compressed.empty()) {
        return;
    }
    sawInput_ = true;
    stream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream_->avail_in = static_cast<uInt>(compressed.size());
}

std::size_t GzipDecoder::decode(std::span<char> out)
{
    if (failed() || out.empty()) {
        return 0;
    }
    // zlib counts in uInt; a larger buffer is simply filled in part.
    const std::size_t capacity = std::min<std::size_t>(out.size(), std::numeric_limits<uInt>::max());
    z_stream& stream = *stream_;
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(capacity);

    while (stream.avail_out > 0) {
        // memberEnded_ outlives the call, as the byte that tells whether another member follows
        // may only come with a later feed().
        if (memberEnded_) {
            if (stream.avail_in == 0) {
                break;
            }
            // Only the first byte is tested here; inflate checks the rest of the header. Zero
            // padding after a member is therefore an error.
            if (*stream.next_in != gzipFirstByte) {
                fail("invalid data after the end of the gzip stream");
                break;
            }
            // The reset leaves the input and output positions alone, so the next member continues
            // in the same buffers.
            inflateReset(&stream);
            memberEnded_ = false;
        }
        const int result = inflate(&stream, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            memberEnded_ = true;
        } else if (result == Z_BUF_ERROR) {
            break;  // no progress possible without more input
        } else if (result != Z_OK) {
            fail(stream.msg != nullptr ? stream.msg : zError(result));
            break;
        }
    }
    // Bytes written before a failure still count, so a call that fails can return more than 0.
    return capacity - stream.avail_out;
}

bool GzipDecoder::needsInput() const noexcept
{
    // Can be true while zlib still holds output that did not fit into the last buffer.
    return !failed() && stream_->avail_in == 0;
}

bool GzipDecoder::ended() const noexcept
{
    return !failed() && memberEnded_ && stream_->avail_in == 0;
}

bool GzipDecoder::finish()
{
    if (failed()) {
        return false;
    }
    // A body with no bytes at all is taken as empty rather than as broken.
    if (!sawInput_) {
        return true;
    }
    if (!ended()) {
        fail("unexpected end of gzip stream");
        return false;
    }
    return true;
}

void GzipDecoder::fail(std::string_view reason)
{
    error_.assign("gzip: ");
    error_.append(reason);
}

}  // namespace bootgate::http
