#include "capture/collect_output.hpp"

namespace bootgate {

asio::awaitable<void> collectOutput(OutputChannel& outputChan, OutputLog& log)
{
    while (auto item = co_await outputChan.pop()) {
        log.append(*item);
    }
}

}  // namespace bootgate
