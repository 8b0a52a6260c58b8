/*
 * Gives the framing limits' errors a Boost.System category, so that they travel as ordinary
 * error_code values.
 */
#include "http/framing_error.hpp"

#include <string>

namespace bootgate::http {
namespace {

class FramingErrorCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "bootgate.framing"; }

    std::string message(int value) const override
    {
        switch (static_cast<FramingError>(value)) {
        case FramingError::fieldTooLarge: return "field too large";
        case FramingError::chunkLineTooLong: return "chunk-size line too long";
        case FramingError::trailerSectionTooLarge: return "trailer section too large";
        case FramingError::tooManyFields: return "too many fields";
        }
        // Reached by a value outside the enumeration, such as 0.
        return "framing error";
    }
};

}  // namespace

boost::system::error_code make_error_code(FramingError error)
{
    // The category sets no id, so codes compare equal by its address: all of them must refer to
    // this one object.
    static const FramingErrorCategory category;
    return {static_cast<int>(error), category};
}

}  // namespace bootgate::http
