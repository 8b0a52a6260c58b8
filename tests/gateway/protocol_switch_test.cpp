// When a backend's 101 may reach the client: the rules alone, without sockets.
#include "gateway/protocol_switch.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace bootgate::gateway {
namespace {

// refuseSwitch returns nothing when the switch may go through, and otherwise the text to report.
// Protocol names are compared without regard to case.
TEST(ProtocolSwitch, PassesOnlyTheSwitchTheClientAskedForOnceItsBodyIsUp)
{
    struct Case {
        std::string asked, offered;
        bool bodySent;
        std::optional<std::string> refusal;
    };
    // Two equal names are still refused when unprintable, as "w\x01" shows. The raw string there
    // expects a backslash and three characters, so the control byte is escaped in the message,
    // while the two UTF-8 bytes of the other invalid name stay as they are. The last row breaks
    // two rules at once: the mismatch is reported before the unsent body.
    const Case cases[] = {
        {"websocket", "websocket", true, std::nullopt},
        {"websocket", "WebSocket", true, std::nullopt},
        {"websocket", "h2c", true, R"(backend tried to switch protocol "h2c" when "websocket" was requested)"},
        {"", "websocket", true, R"(backend tried to switch protocol "websocket" when "" was requested)"},
        {"", "", true, R"(backend tried to switch protocol "" when "" was requested)"},
        {"websocket", "", true, R"(backend tried to switch protocol "" when "websocket" was requested)"},
        {"websocket", "w\xc3\xa9", true, "backend tried to switch to invalid protocol \"w\xc3\xa9\""},
        {"w\x01", "w\x01", true, R"(backend tried to switch to invalid protocol "w\x01")"},
        {"websocket", "websocket", false, "backend switched protocols before the request body was sent"},
        {"websocket", "h2c", false, R"(backend tried to switch protocol "h2c" when "websocket" was requested)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked + " -> " + c.offered + (c.bodySent ? "" : ", body still coming"));
        EXPECT_EQ(refuseSwitch(c.asked, c.offered, c.bodySent), c.refusal);
    }
}

TEST(ProtocolSwitch, RefusesToAskForAnUnprintableProtocol)
{
    EXPECT_EQ(refuseRequestedSwitch(""), std::nullopt);
    EXPECT_EQ(refuseRequestedSwitch("websocket"), std::nullopt);
    // The byte 0xff must come out as the four characters \xff. An empty name means no switch was
    // asked for and passes, and so does a space, which is printable.
    EXPECT_EQ(refuseRequestedSwitch("web\xff"), R"(client tried to switch to invalid protocol "web\xff")");
    EXPECT_EQ(refuseRequestedSwitch("a b"), std::nullopt);
}

}  // namespace
}  // namespace bootgate::gateway
