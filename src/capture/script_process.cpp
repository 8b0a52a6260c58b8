#include "capture/script_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <csignal>

extern char** environ;

namespace bootgate::capture {

namespace {

struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

// A script that writes faster than the gateway reads blocks on a full pipe;
// a pipe larger than the default 64 KiB lets it go on while the reader is
// busy with what it read before. The system may refuse the size (a limit of
// its own, a user over the pipe quota): the default then serves.
constexpr int preferredPipeBytes = 1 << 20;

std::optional<Pipe> openPipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    ::fcntl(fds[1], F_SETPIPE_SZ, preferredPipeBytes);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

bool setUpDescriptors(FileActions& actions, const Pipe& stdoutPipe, const Pipe& stderrPipe)
{
    // Closing everything from 3 up also covers descriptors that other parts of
    // the process open without close-on-exec.
    return posix_spawn_file_actions_adddup2(actions.get(), stdoutPipe.writeEnd.get(), STDOUT_FILENO) == 0 &&
           posix_spawn_file_actions_adddup2(actions.get(), stderrPipe.writeEnd.get(), STDERR_FILENO) == 0 &&
           posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) == 0;
}

// The gateway ignores SIGPIPE, and an ignored signal stays ignored across exec:
// give the script the default action back, and no blocked signals.
bool setUpSignals(SpawnAttributes& attributes)
{
    sigset_t defaulted;
    sigemptyset(&defaulted);
    sigaddset(&defaulted, SIGPIPE);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    return posix_spawnattr_setsigdefault(attributes.get(), &defaulted) == 0 &&
           posix_spawnattr_setsigmask(attributes.get(), &unblocked) == 0 &&
           posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
}

}  // namespace

std::optional<ScriptProcess> startScript(const std::string& scriptPath)
{
    auto stdoutPipe = openPipe();
    auto stderrPipe = openPipe();
    if (!stdoutPipe || !stderrPipe) {
        return std::nullopt;
    }
    FileActions actions;
    SpawnAttributes attributes;
    if (!setUpDescriptors(actions, *stdoutPipe, *stderrPipe) || !setUpSignals(attributes)) {
        return std::nullopt;
    }
    std::string program = "bash";
    std::string argument = scriptPath;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv, environ) != 0) {
        return std::nullopt;
    }
    return ScriptProcess{pid, std::move(stdoutPipe->readEnd), std::move(stderrPipe->readEnd)};
}

}  // namespace bootgate::capture
