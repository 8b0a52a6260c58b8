// The collector: moves every queued line into the log until the queue closes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "capture/output_channel.hpp"
#include "capture/output_log.hpp"

namespace bootgate::capture {

boost::asio::awaitable<void> collectOutput(OutputChannel& outputChan, OutputLog& log);

}  // namespace bootgate::capture
