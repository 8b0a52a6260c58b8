// The collector: moves every queued line into the log until the queue closes.
#pragma once

#include "capture/output_channel.hpp"
#include "capture/output_log.hpp"

#include <boost/asio/awaitable.hpp>

namespace bootgate {

boost::asio::awaitable<void> collectOutput(OutputChannel& outputChan, OutputLog& log);

}  // namespace bootgate
