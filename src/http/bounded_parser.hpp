// Beast's HTTP/1 parser with every field and chunk line bounded, so that
// parsing a peer's message can fail but never throw.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <type_traits>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/framing_error.hpp"
#include "http/message_limits.hpp"

namespace bootgate::http {

// Beast's own parser inserts every field it reads, trailers included, into
// a container that throws beyond 64 KiB and allocates for each field;
// parsing runs inside completion handlers, where a throw would end the
// process. This one refuses such a field, more fields than the limit, a
// trailer section over its limit and chunk extensions over their limit with
// an error instead. With a buffer body it also tells when the
// next bytes of a chunked body are a chunk-size line, so that readBodyPiece
// can bound that line and the trailer section before Beast buffers them.
template <bool isRequest, class Body = boost::beast::http::buffer_body>
class BoundedParser : public boost::beast::http::parser<isRequest, Body> {
public:
    BoundedParser()
    {
        // Beast keeps a reference to the callback: it lives as long as the parser.
        if constexpr (std::is_same_v<Body, boost::beast::http::buffer_body>) {
            this->on_chunk_body(chunkData_);
        }
    }

    // Whether the parser's next input is a chunk-size line (after the CRLF
    // that ends the previous chunk's data), or the last chunk's trailers.
    bool atChunkLine() const
    {
        return this->is_header_done() && this->chunked() && !this->is_done() && chunkDataLeft_ == 0;
    }

private:
    // What Beast's buffer body does with chunk data, keeping count of what
    // is left of the chunk.
    std::size_t takeChunkData(std::uint64_t remaining, boost::beast::string_view data, boost::system::error_code& ec)
    {
        auto& body = this->get().body();
        if (body.data == nullptr) {
            ec = boost::beast::http::error::need_buffer;
            return 0;
        }
        const std::size_t taken = std::min(body.size, data.size());
        std::memcpy(body.data, data.data(), taken);
        body.data = static_cast<char*>(body.data) + taken;
        body.size -= taken;
        if (taken < data.size()) {
            ec = boost::beast::http::error::need_buffer;
        }
        chunkDataLeft_ = remaining - taken;
        return taken;
    }

    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                       boost::beast::string_view value, boost::system::error_code& ec) override
    {
        if (nameString.size() > limits::maxFieldBytes || value.size() > limits::maxFieldBytes) {
            ec = FramingError::fieldTooLarge;
            return;
        }
        if (++fieldCount_ > limits::maxFieldCount) {
            ec = FramingError::tooManyFields;
            return;
        }
        if (this->is_header_done()) {
            // A trailer field, with at least its colon and CRLF.
            trailerBytes_ += nameString.size() + value.size() + 3;
            if (trailerBytes_ > limits::maxTrailerSectionBytes) {
                ec = FramingError::trailerSectionTooLarge;
                return;
            }
        }
        try {
            this->get().insert(name, nameString, value);
        } catch (const std::exception&) {
            ec = FramingError::fieldTooLarge;
        }
    }

    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                              boost::system::error_code& ec) override
    {
        if (extensions.size() > limits::maxChunkLineBytes) {
            ec = FramingError::chunkLineTooLong;
        }
        chunkDataLeft_ = size;
    }

    struct ChunkDataTaker {
        BoundedParser& parser;
        std::size_t operator()(std::uint64_t remaining, boost::beast::string_view data, boost::system::error_code& ec)
        {
            return parser.takeChunkData(remaining, data, ec);
        }
    };

    ChunkDataTaker chunkData_{*this};
    std::size_t fieldCount_ = 0;
    std::uint64_t trailerBytes_ = 0;
    std::uint64_t chunkDataLeft_ = 0;
};

}  // namespace bootgate::http
