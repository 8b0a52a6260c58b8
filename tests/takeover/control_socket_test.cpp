// The take-over's channel: only in a directory of this user's alone, never
// over another gateway's socket, and descriptors passed whole or not at all.
#include "takeover/control_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace bootgate::takeover {
namespace {

using test::TempDir;
using namespace std::chrono_literals;

TEST(ControlSocket, ListensOnlyInADirectoryOfThisUsersAlone)
{
    TempDir dir;
    const auto runtime = dir.path() / "run";
    std::filesystem::create_directory(runtime);
    const auto path = (runtime / "take-over.sock").string();

    ::chmod(runtime.c_str(), 0777);
    EXPECT_FALSE(listenForTakeOver(path).socket);
    ::chmod(runtime.c_str(), 0755);
    const auto opened = listenForTakeOver(path);
    ASSERT_TRUE(opened.socket) << opened.failure;
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A second gateway finds the first one answering and leaves its socket be.
    const auto second = listenForTakeOver(path);
    EXPECT_FALSE(second.socket);
    EXPECT_NE(second.failure.find("another gateway"), std::string::npos) << second.failure;
    EXPECT_TRUE(connectForTakeOver(path).socket);

    // The socket of a gateway that died is replaced.
    const_cast<UniqueFd&>(opened.socket).reset();
    EXPECT_TRUE(listenForTakeOver(path).socket);
    EXPECT_FALSE(listenForTakeOver((dir.path() / "missing" / "take-over.sock").string()).socket);
}

TEST(ControlSocket, PassesDescriptorsWithTheirMessageWithinBounds)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd sender(pair[0]);
    UniqueFd receiver(pair[1]);
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    UniqueFd readEnd(pipeEnds[0]);
    UniqueFd writeEnd(pipeEnds[1]);

    const int passed[] = {readEnd.get()};
    ASSERT_FALSE(sendWithDescriptors(sender.get(), "header\n", passed));
    auto message = receiveWithDescriptors(receiver.get(), 64, 4, std::chrono::steady_clock::now() + 5s);
    ASSERT_FALSE(message.error) << message.error.message();
    EXPECT_EQ(message.bytes, "header\n");
    ASSERT_EQ(message.descriptors.size(), 1u);
    ASSERT_EQ(::write(writeEnd.get(), "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(::read(message.descriptors[0].get(), &byte, 1), 1);  // the same pipe, passed
    EXPECT_EQ(::fcntl(message.descriptors[0].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    // More descriptors or bytes than allowed: an error, and nothing kept.
    const int many[] = {readEnd.get(), readEnd.get(), readEnd.get()};
    ASSERT_FALSE(sendWithDescriptors(sender.get(), "header\n", many));
    auto tooMany = receiveWithDescriptors(receiver.get(), 64, 2, std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(tooMany.error);
    EXPECT_TRUE(tooMany.descriptors.empty());

    // Nothing comes: the deadline ends the wait.
    EXPECT_TRUE(receiveWithDescriptors(receiver.get(), 64, 2, std::chrono::steady_clock::now() + 50ms).error);

    ASSERT_FALSE(sendWithDescriptors(sender.get(), std::string(100, 'x'), {}));
    EXPECT_TRUE(receiveWithDescriptors(receiver.get(), 64, 2, std::chrono::steady_clock::now() + 5s).error);
}

}  // namespace
}  // namespace bootgate::takeover
