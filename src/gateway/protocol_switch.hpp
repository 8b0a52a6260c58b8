// When a protocol switch may be relayed: plain functions over what the client
// asked for and what the backend answered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bootgate::gateway {

// Why the protocol a client asks to switch to ("" when it asks for none)
// cannot be passed on, or none when it can.
std::optional<std::string> refuseRequestedSwitch(std::string_view asked);

// Why the backend's 101, switching to `offered`, may not reach the client,
// or none when it may: the backend must switch to the protocol asked for
// (letter case aside), to a printable name, and only once the request's body
// has gone up whole, since the connection carries another protocol after it.
std::optional<std::string> refuseSwitch(std::string_view asked, std::string_view offered, bool bodySent);

}  // namespace bootgate::gateway
