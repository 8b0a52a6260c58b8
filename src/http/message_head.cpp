/*
 * Appends the status line and header fields of an HTTP/1.1 message to a string; the empty line
 * that ends the head is left to the caller.
 */
#include "http/message_head.hpp"

#include <boost/beast/http/status.hpp>

namespace bootgate::http {

namespace beast = boost::beast;

namespace {

std::string_view reasonPhrase(unsigned status)
{
    auto known = beast::http::int_to_status(status);
    // A status Beast does not know gets an empty phrase, and the space after the number stays.
    if (known == beast::http::status::unknown) {
        return {};
    }
    return beast::http::obsolete_reason(known);
}

}  // namespace

void appendStatusLine(std::string& out, unsigned status)
{
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reasonPhrase(status);
    out += "\r\n";
}

void appendField(std::string& out, std::string_view name, std::string_view value)
{
    out += name;
    out += ": ";
    const std::size_t start = out.size();
    out += value;
    // Begins at the value and swaps each CR or LF for one space, so the length is unchanged.
    for (std::size_t i = start; i < out.size(); ++i) {
        if (out[i] == '\r' || out[i] == '\n') {
            out[i] = ' ';
        }
    }
    out += "\r\n";
}

void appendFields(std::string& out, const beast::http::fields& fields)
{
    for (const auto& field : fields) {
        appendField(out, field.name_string(), field.value());
    }
}

}  // namespace bootgate::http
