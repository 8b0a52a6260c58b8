#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace bootgate::http {

// Message heads are written by hand so that a head and the first body bytes
// can leave in one gathered write without a serializer per message.
void appendStatusLine(std::string& out, unsigned status);
// Values received from a peer may carry folded lines; they leave as one line.
void appendField(std::string& out, std::string_view name, std::string_view value);
void appendFields(std::string& out, const boost::beast::http::fields& fields);

}  // namespace bootgate::http
