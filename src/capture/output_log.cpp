#include "capture/output_log.hpp"

#include <mutex>
#include <shared_mutex>

namespace bootgate {

void OutputLog::append(std::string_view item)
{
    std::unique_lock lock(outputMutex);
    scriptOutput.append(item);
}

std::string OutputLog::snapshot() const
{
    std::shared_lock lock(outputMutex);
    return scriptOutput;
}

}  // namespace bootgate
