// Waiting in tests on the event itself rather than on the clock.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/ip/tcp.hpp>

namespace bootgate::test {

// Whether `condition` came true within `limit`, looking every millisecond or two.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits until the socket has bytes queued for reading and their amount has
// stopped growing: the sender is then blocked on a full connection. Returns
// whether that happened within `limit`.
bool waitUntilReceiveQueueIsFull(boost::asio::ip::tcp::socket& socket,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace bootgate::test
