// Beast's HTTP/1 parser with every field and chunk line bounded, so that
// parsing a peer's message can fail but never throw.
#pragma once

#include <cstdint>
#include <exception>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/framing_error.hpp"
#include "http/message_limits.hpp"

namespace bootgate {

// Beast's own parser inserts every field it reads, trailers included, into
// a container that throws beyond 64 KiB; parsing runs inside completion
// handlers, where a throw would end the process. This one refuses such a
// field, a trailer section over its limit and a chunk line over its limit
// with an error instead. How much a reader may buffer while the parser waits
// for the end of a line is bounded by readMessageSome.
template <bool isRequest, class Body = boost::beast::http::buffer_body>
class BoundedParser : public boost::beast::http::parser<isRequest, Body> {
public:
    BoundedParser() = default;

private:
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                       boost::beast::string_view value,
                       boost::system::error_code& ec) override
    {
        if (nameString.size() > limits::maxFieldBytes || value.size() > limits::maxFieldBytes) {
            ec = FramingError::fieldTooLarge;
            return;
        }
        if (this->is_header_done()) {
            // A trailer field, with its colon, white space and CRLF.
            trailerBytes_ += nameString.size() + value.size() + 4;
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

    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                              boost::system::error_code& ec) override
    {
        if (extensions.size() > limits::maxChunkLineBytes) ec = FramingError::chunkLineTooLong;
    }

    std::uint64_t trailerBytes_ = 0;
};

}  // namespace bootgate
