#pragma once

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace bootgate::server {
class ResponseWriter;
class Request;
}  // namespace bootgate::server
namespace bootgate::capture {
class OutputLog;
}  // namespace bootgate::capture
namespace bootgate::gateway {
class Backend;
}  // namespace bootgate::gateway

namespace bootgate::web {

// "/api/check_backend": "true" or "false", labelled by content sniffing.
boost::asio::awaitable<void> apiCheckBackend(server::ResponseWriter& w, server::Request& r,
                                             const gateway::Backend& backend);

// "/api/script_output": the whole output log as plain text. A body beyond
// bulkAnswerMinimum is written from `bulkLane` (see ResponseWriter::writeGatheredOn).
inline constexpr std::size_t bulkAnswerMinimum = 64 * 1024;
boost::asio::awaitable<void> apiScriptOutput(server::ResponseWriter& w, server::Request& r,
                                             const capture::OutputLog& log,
                                             const boost::asio::any_io_executor& bulkLane);

}  // namespace bootgate::web
