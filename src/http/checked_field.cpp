/*
 * Puts a peer-derived value into Beast's fields without letting an exception out: each function
 * compares the sizes with the limit first, then makes the change inside a catch, and reports
 * either failure as false.
 */
#include "http/checked_field.hpp"

#include <exception>

#include "http/message_limits.hpp"

namespace bootgate::http {

namespace beast = boost::beast;

namespace {

bool fits(std::string_view name, std::string_view value)
{
    return name.size() <= limits::maxFieldBytes && value.size() <= limits::maxFieldBytes;
}

// Runs `change`; false if it threw, which, once the sizes fit, only running
// out of memory does.
template <typename Change>
bool tryChange(Change change) noexcept
{
    // The callers are noexcept, so an exception leaving here would end the process.
    try {
        change();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool setField(beast::http::fields& fields, beast::http::field name, std::string_view value) noexcept
{
    // A field given by its enum has no name to measure, and the empty one passes.
    return fits({}, value) && tryChange([&] { fields.set(name, value); });
}

bool setField(beast::http::fields& fields, std::string_view name, std::string_view value) noexcept
{
    return fits(name, value) && tryChange([&] { fields.set(name, value); });
}

bool addField(beast::http::fields& fields, std::string_view name, std::string_view value) noexcept
{
    return fits(name, value) && tryChange([&] { fields.insert(name, value); });
}

}  // namespace bootgate::http
