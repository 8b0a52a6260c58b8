// Starting the launch script as a child process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "capture/unique_fd.hpp"

namespace bootgate::capture {

struct ScriptProcess {
    pid_t pid;
    UniqueFd stdoutPipe;  // read ends; the child holds the write ends
    UniqueFd stderrPipe;
};

// Runs "bash scriptPath", bash found through PATH, with the environment and the
// working directory of this process. The child reads /dev/null, writes to two
// pipes, and inherits no other descriptor. nullopt if it cannot be started.
std::optional<ScriptProcess> startScript(const std::string& scriptPath);

}  // namespace bootgate::capture
