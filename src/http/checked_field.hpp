// Setting header fields whose values come from a peer's bytes.
#pragma once

#include <string_view>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>

namespace bootgate::http {

// Beast's fields throw for a name or value over 65,533 bytes, and a value
// built from a peer's bytes (a joined list, a location made from a request's
// target) can be that long. These refuse such a value and return false,
// leaving the fields unchanged; they never throw. Every value that a peer's
// bytes shaped goes into fields through them.
[[nodiscard]] bool setField(boost::beast::http::fields& fields, boost::beast::http::field name,
                            std::string_view value) noexcept;
[[nodiscard]] bool setField(boost::beast::http::fields& fields, std::string_view name, std::string_view value) noexcept;
// Adds one more field line, keeping those of the same name.
[[nodiscard]] bool addField(boost::beast::http::fields& fields, std::string_view name, std::string_view value) noexcept;

}  // namespace bootgate::http
