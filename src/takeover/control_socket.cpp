/*
 * Opens the two ends of a Unix stream socket and moves messages, open descriptors and plain bytes
 * across it. The listening end checks the directory, then probes for a live listener, and only
 * then replaces what is at the path; the connecting end checks which user answers. Failures to
 * open come back as text beside an empty socket, those of an exchange as error codes. Receiving
 * waits for input until a deadline the caller sets, while sending takes none.
 */
#include "takeover/control_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace bootgate::takeover {

using boost::system::error_code;

namespace {

error_code lastError()
{
    return error_code(errno, boost::system::system_category());
}

std::optional<sockaddr_un> addressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating null has to fit as well: with Linux's 108-byte sun_path the longest path is
    // 107 bytes.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

UniqueFd newSocket()
{
    return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// A socket file outlives the process that bound it, but connecting to it then fails; success means
// that someone is listening now.
bool connects(const sockaddr_un& address)
{
    UniqueFd probe = newSocket();
    return probe && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The directory must be this user's, and no one else's to write in: else
// another user could put a socket of their own in its place.
std::string checkDirectory(const std::string& path)
{
    const std::string directory = std::filesystem::path(path).parent_path().string();
    struct stat status {};
    if (::stat(directory.empty() ? "." : directory.c_str(), &status) != 0) {
        return "cannot use " + directory + ": " + std::strerror(errno);
    }
    // Mode 0755 passes; 0775 is refused for its group write bit.
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return directory + " is not a directory of this user's alone";
    }
    return {};
}

// Waits until the socket is ready for `events`; false past the deadline.
bool waitFor(int socket, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd watched{socket, events, 0};
        // The cast above rounds down, so one millisecond is added: with 1.9 ms left poll gets 2,
        // not 1, and does not wake early. An interrupted poll goes round again with the time still
        // left. Being ready can also mean that the peer hung up, which the read that follows finds
        // out.
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()) + 1);
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

OpenedControl failed(std::string why)
{
    return OpenedControl{UniqueFd(), std::move(why)};
}

}  // namespace

OpenedControl listenForTakeOver(const std::string& path)
{
    const auto address = addressOf(path);
    if (!address) {
        return failed("the socket path is too long");
    }
    OpenedControl opened;
    if (opened.failure = checkDirectory(path); !opened.failure.empty()) {
        return opened;
    }
    // Has to come before the unlink: removing the path of a live gateway would leave it listening
    // where no one could reach it.
    if (connects(*address)) {
        opened.failure = "another gateway listens at " + path;
        return opened;
    }
    ::unlink(path.c_str());
    UniqueFd socket = newSocket();
    // The mode is set between bind and listen because a bound socket refuses connections until it
    // listens, so nobody connects while the file still has the permissions bind gave it.
    if (!socket || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(socket.get(), 4) != 0) {
        opened.failure = "cannot listen at " + path + ": " + std::strerror(errno);
        return opened;
    }
    opened.socket = std::move(socket);
    return opened;
}

OpenedControl connectForTakeOver(const std::string& path)
{
    const auto address = addressOf(path);
    if (!address) {
        return failed("the socket path is too long");
    }
    OpenedControl opened;
    UniqueFd socket = newSocket();
    if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        opened.failure = "no running gateway answers at " + path + ": " + std::strerror(errno);
        return opened;
    }
    const auto peer = peerOf(socket.get());
    if (!peer || peer->uid != ::geteuid()) {
        opened.failure = "the gateway at " + path + " runs as another user";
        return opened;
    }
    opened.socket = std::move(socket);
    return opened;
}

std::optional<Peer> peerOf(int socket)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return std::nullopt;
    }
    return Peer{credentials.pid, credentials.uid};
}

error_code sendWithDescriptors(int socket, std::string_view bytes, std::span<const int> descriptors)
{
    iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * descriptors.size()));
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    if (!descriptors.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN leaves out the padding at the end that CMSG_SPACE counts: for three descriptors
        // on 64-bit Linux, 28 bytes against 32.
        header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
    }
    ssize_t sent = 0;
    do {
        // A full socket buffer is an error here rather than a wait, and a closed peer gives EPIPE
        // instead of a signal that would by default end the process.
        sent = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return lastError();
    }
    // A part sent is reported as a failure and not continued, since the descriptors went with the
    // first bytes and sending `message` again would pass them twice.
    return static_cast<std::size_t>(sent) == bytes.size() ? error_code()
                                                          : make_error_code(boost::system::errc::message_size);
}

ReceivedMessage receiveWithDescriptors(int socket, std::size_t maxBytes, std::size_t maxDescriptors,
                                       std::chrono::steady_clock::time_point deadline)
{
    ReceivedMessage received;
    if (!waitFor(socket, POLLIN, deadline)) {
        received.error = make_error_code(boost::system::errc::timed_out);
        return received;
    }
    // One byte more than allowed shows a message that is too long.
    received.bytes.resize(maxBytes + 1);
    iovec piece{received.bytes.data(), received.bytes.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * maxDescriptors));
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    ssize_t got = 0;
    do {
        got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        received.error = lastError();
        received.bytes.clear();
        return received;
    }
    // The kernel has already opened these descriptors in this process, so they are collected
    // before the message is judged; a refused one then drops them all below.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            // The reverse of the sender's length: 28 bytes less the 16 of the header leave 12,
            // three descriptors.
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int descriptor = -1;
                std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof descriptor);
                received.descriptors.emplace_back(descriptor);
            }
        }
    }
    received.bytes.resize(static_cast<std::size_t>(got));
    if (got == 0) {
        received.error = make_error_code(boost::system::errc::connection_reset);
    } else if ((message.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0 || received.bytes.size() > maxBytes) {
        received.error = make_error_code(boost::system::errc::message_size);
    }
    if (received.error) {
        received.descriptors.clear();
    }
    return received;
}

error_code sendAll(int socket, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0) {
            return lastError();
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

error_code expectBytes(int socket, std::string_view expected, std::chrono::steady_clock::time_point deadline)
{
    std::string got;
    while (got.size() < expected.size()) {
        if (!waitFor(socket, POLLIN, deadline)) {
            return make_error_code(boost::system::errc::timed_out);
        }
        char piece[64];
        // Asks for no more than is missing, so bytes that follow the expected ones stay in the
        // socket for the next reader. For 80 expected bytes the first read asks for 64 and, once
        // that is filled, the second for 16.
        const ssize_t read = ::read(socket, piece, std::min(sizeof piece, expected.size() - got.size()));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read < 0) {
            return lastError();
        }
        if (read == 0) {
            return make_error_code(boost::system::errc::connection_reset);
        }
        got.append(piece, static_cast<std::size_t>(read));
        // Compared after each piece, so a wrong answer fails at its first wrong bytes without
        // waiting for the rest or the deadline.
        if (!expected.starts_with(got)) {
            return make_error_code(boost::system::errc::protocol_error);
        }
    }
    return {};
}

}  // namespace bootgate::takeover
