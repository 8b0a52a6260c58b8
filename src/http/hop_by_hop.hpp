#pragma once

#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace bootgate::http {

// Whether any value of `name` holds `token` in its comma-separated list
// (letter case aside).
bool hasToken(const boost::beast::http::fields& fields, boost::beast::http::field name, std::string_view token);

// Connection, Proxy-Connection, Keep-Alive, Proxy-Authenticate,
// Proxy-Authorization, Te, Trailer, Transfer-Encoding and Upgrade: the fields
// that concern one connection only, whatever Connection lists.
bool isHopByHop(boost::beast::http::field name);

// Removes the headers that concern one connection only: those named in
// "Connection", then Connection, Proxy-Connection, Keep-Alive,
// Proxy-Authenticate, Proxy-Authorization, Te, Trailer, Transfer-Encoding and Upgrade.
void removeHopByHopHeaders(boost::beast::http::fields& fields);

}  // namespace bootgate::http
