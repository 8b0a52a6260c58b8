// Errors of a message whose framing passes one of the limits in
// message_limits.hpp.
#pragma once

#include <system_error>

#include <boost/system/error_code.hpp>

namespace bootgate::http {

enum class FramingError {
    fieldTooLarge = 1,
    chunkLineTooLong,
    trailerSectionTooLarge,
    tooManyFields,
};

boost::system::error_code make_error_code(FramingError error);

}  // namespace bootgate::http

template <>
struct boost::system::is_error_code_enum<bootgate::http::FramingError> : std::true_type {};
