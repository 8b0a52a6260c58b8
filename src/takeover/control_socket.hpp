// The take-over's channel: a Unix socket in a directory of the service's own,
// which only the service's user can reach, and whose peer is checked too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "capture/unique_fd.hpp"

namespace bootgate::takeover {

using capture::UniqueFd;

struct OpenedControl {
    UniqueFd socket;
    // On failure: why, in words for a log line.
    std::string failure;
};

// Listens at `path`, whose directory must exist, belong to this process's
// user and be writable by nobody else. A socket file left by a gateway that
// died is replaced; one that a running gateway answers on is not.
OpenedControl listenForTakeOver(const std::string& path);

// Connects to the running gateway's socket at `path`.
OpenedControl connectForTakeOver(const std::string& path);

struct Peer {
    pid_t pid;
    uid_t uid;
};
std::optional<Peer> peerOf(int socket);

// Sends `bytes` with `descriptors` in one message, without waiting (the
// message is far smaller than a fresh socket's buffer).
boost::system::error_code sendWithDescriptors(int socket, std::string_view bytes, std::span<const int> descriptors);

struct ReceivedMessage {
    std::string bytes;
    std::vector<UniqueFd> descriptors;
    boost::system::error_code error;
};

// Waits until `deadline` for one message of at most `maxBytes` with at most
// `maxDescriptors` descriptors; more of either is an error, and whatever
// came is closed.
ReceivedMessage receiveWithDescriptors(int socket, std::size_t maxBytes, std::size_t maxDescriptors,
                                       std::chrono::steady_clock::time_point deadline);

// Blocking reads and writes of a few bytes under a deadline, for the new
// gateway's side, which has no loop running yet.
boost::system::error_code sendAll(int socket, std::string_view bytes);
// Reads until `expected` has come whole; an error on anything else.
boost::system::error_code expectBytes(int socket, std::string_view expected,
                                      std::chrono::steady_clock::time_point deadline);

}  // namespace bootgate::takeover
