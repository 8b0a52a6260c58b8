#include "capture/collect_output.hpp"

#include <string>
#include <vector>

namespace bootgate::capture {

namespace asio = boost::asio;

// Appending whatever has queued up under one hold of the lock keeps the
// writer from paying one hand-over per line while readers come and go.
asio::awaitable<void> collectOutput(OutputChannel& outputChan, OutputLog& log)
{
    std::vector<std::string> items;
    for (;;) {
        co_await outputChan.popQueued(items);
        if (items.empty()) {
            co_return;
        }
        log.append(items);
    }
}

}  // namespace bootgate::capture
