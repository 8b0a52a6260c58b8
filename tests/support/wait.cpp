#include "support/wait.hpp"

#include <sys/ioctl.h>

#include <thread>

namespace bootgate::test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto lookInterval = std::chrono::milliseconds(2);

int bytesQueued(boost::asio::ip::tcp::socket& socket)
{
    int queued = 0;
    return ::ioctl(socket.native_handle(), FIONREAD, &queued) == 0 ? queued : -1;
}

}  // namespace

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(lookInterval);  // the interval between two looks
    }
    return true;
}

bool waitUntilReceiveQueueIsFull(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit)
{
    // Unchanged over 20 looks in a row: loopback delivers in microseconds, so
    // a queue that stops growing for that long has a sender that cannot send.
    int last = -1;
    int unchanged = 0;
    return waitFor(
        [&] {
            const int queued = bytesQueued(socket);
            unchanged = queued > 0 && queued == last ? unchanged + 1 : 0;
            last = queued;
            return unchanged >= 20;
        },
        limit);
}

}  // namespace bootgate::test
