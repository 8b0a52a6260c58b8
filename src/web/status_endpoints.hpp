#pragma once

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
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

// "/api/script_output": the whole output log as plain text. A body beyond
// bulkAnswerMinimum is written from `bulkLane` (see ResponseWriter::writeGatheredOn).
inline constexpr std::size_t bulkAnswerMinimum = 64 * 1024;
boost::asio::awaitable<void> apiScriptOutput(ResponseWriter& w, Request& r, const OutputLog& log,
                                             const boost::asio::any_io_executor& bulkLane);

}  // namespace bootgate
