// The answers the server gives itself, without a handler: errors found in a
// request, and redirects to a request's clean path.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/inbound_connection.hpp"

namespace bootgate::server {

class ResponseWriter;
class Request;

// Answers `status` with a short plain-text body and "Connection: close"; the
// caller then closes the connection. Write errors are ignored.
boost::asio::awaitable<void> writeErrorAndClose(InboundConnection& connection, unsigned status);

// Answers 301 to `location`, with a short HTML body for GET and HEAD; 414
// when the location is too long for a field.
boost::asio::awaitable<void> redirectToCleanPath(ResponseWriter& writer, const Request& request, std::string location);

}  // namespace bootgate::server
