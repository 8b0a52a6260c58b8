#pragma once

#include <boost/asio/awaitable.hpp>

namespace bootgate {

class ResponseWriter;
class Request;
class OutputLog;
namespace gateway {
class Backend;
}  // namespace gateway

// "/api/check_backend": "true" or "false", labelled by content sniffing.
boost::asio::awaitable<void> apiCheckBackend(ResponseWriter& w, Request& r, const gateway::Backend& backend);

// "/api/script_output": the whole output log as plain text.
boost::asio::awaitable<void> apiScriptOutput(ResponseWriter& w, Request& r, const OutputLog& log);

}  // namespace bootgate
