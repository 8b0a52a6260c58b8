/*
 * Decides by text comparison alone whether a protocol switch may go on, first for the client's
 * request and then for the backend's 101. A refusal comes back as the text to log, with the names
 * quoted.
 */
#include "gateway/protocol_switch.hpp"

#include <boost/beast/core/string.hpp>

#include "runtime/logger.hpp"

namespace bootgate::gateway {

namespace {

bool isPrintable(std::string_view name)
{
    for (unsigned char c : name) {
        // An empty name passes, which lets requests without an upgrade through.
        if (c < 0x20 || c > 0x7e) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> refuseRequestedSwitch(std::string_view asked)
{
    if (!isPrintable(asked)) {
        return "client tried to switch to invalid protocol " + quoteString(asked);
    }
    return std::nullopt;
}

std::optional<std::string> refuseSwitch(std::string_view asked, std::string_view offered, bool bodySent)
{
    if (!isPrintable(offered)) {
        return "backend tried to switch to invalid protocol " + quoteString(offered);
    }
    // Nobody asked: the client may not speak the new protocol at all.
    if (asked.empty() || !boost::beast::iequals(offered, asked)) {
        // Two empty names compare equal, so without the check for an empty `asked` a 101 naming no
        // protocol would pass unrequested.
        return "backend tried to switch protocol " + quoteString(offered) + " when " + quoteString(asked) +
               " was requested";
    }
    if (!bodySent) {
        return std::string("backend switched protocols before the request body was sent");
    }
    return std::nullopt;
}

}  // namespace bootgate::gateway
