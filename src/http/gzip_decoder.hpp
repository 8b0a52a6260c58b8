// Streaming gzip decoding in constant memory, for relaying an encoded body
// decoded on the fly.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct z_stream_s;

namespace bootgate::http {

// Decodes gzip data (one member or several in a row) piece by piece:
//
//   decoder.feed(chunk);
//   while (std::size_t n = decoder.decode(buffer)) send(buffer.first(n));
//   if (decoder.failed()) ...;   // otherwise it needs the next chunk
//   ...
//   at the end of the input: if (!decoder.finish()) ...;   // cut short
class GzipDecoder {
public:
    GzipDecoder();
    ~GzipDecoder();
    GzipDecoder(GzipDecoder&&) noexcept;
    GzipDecoder& operator=(GzipDecoder&&) noexcept;
    GzipDecoder(const GzipDecoder&) = delete;
    GzipDecoder& operator=(const GzipDecoder&) = delete;

    // Hands over the next piece of compressed data, once the previous one is
    // used up (needsInput()). The bytes are not copied: they must stay valid
    // until needsInput() is true again.
    void feed(std::string_view compressed);

    // Decodes into out as much as fits and returns how many bytes it wrote.
    // Returns 0 only when it can make no progress: it needs input, the stream
    // has failed, or out is empty.
    std::size_t decode(std::span<char> out);

    // Every byte fed so far has been consumed.
    bool needsInput() const noexcept;

    // The data so far ends exactly at the end of a gzip member.
    bool ended() const noexcept;

    // Tells the decoder the compressed input is over. False, with an error,
    // when the data stopped before the end of a member. No data at all counts
    // as an empty body.
    bool finish();

    bool failed() const noexcept { return !error_.empty(); }
    // Why decoding failed; empty while it has not.
    const std::string& error() const noexcept { return error_; }

private:
    void fail(std::string_view reason);

    struct StreamDeleter {
        void operator()(z_stream_s* stream) const noexcept;
    };
    std::unique_ptr<z_stream_s, StreamDeleter> stream_;
    bool memberEnded_ = false;
    bool sawInput_ = false;
    std::string error_;
};

}  // namespace bootgate::http
