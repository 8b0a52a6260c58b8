// The take-over's first message: written by one build, read by another, and
// refused unless it is exactly what a running gateway writes.
#include "takeover/carried_header.hpp"

#include <string>

#include <gtest/gtest.h>

namespace bootgate::takeover {
namespace {

using capture::CapturePhase;

// Turns each header into text, parses it back and compares field by field, so a field that writer
// and parser treat differently fails by name.
TEST(CarriedHeader, ReadsBackWhatItWrites)
{
    // The first header has six roles and non-zero sizes; the second has zero sizes, the flag set,
    // and a socket name with a leading @ and a space; the third has an empty socket name.
    const CarriedHeader headers[] = {
        {4242,
         "/run/systemd/notify",
         CapturePhase::bothStreams,
         false,
         123456789,
         17,
         4096,
         {Role::listener, Role::control, Role::state, Role::stdoutPipe, Role::stderrPipe, Role::scriptExit}},
        {1,
         "@/org/freedesktop/systemd1/notify/123 with space",
         CapturePhase::discarding,
         true,
         0,
         0,
         0,
         {Role::listener, Role::control, Role::state, Role::stderrPipe}},
        {99, "", CapturePhase::ended, false, 5, 0, 0, {Role::listener, Role::control, Role::state}},
    };
    for (const auto& header : headers) {
        const auto text = writeHeader(header);
        SCOPED_TRACE(text);
        const auto read = parseHeader(text);
        // Ends the test on a failed parse, since the lines below dereference `read`.
        ASSERT_TRUE(read);
        EXPECT_EQ(read->process, header.process);
        EXPECT_EQ(read->notifySocket, header.notifySocket);
        EXPECT_EQ(read->phase, header.phase);
        EXPECT_EQ(read->finishAfterDiscard, header.finishAfterDiscard);
        EXPECT_EQ(read->logBytes, header.logBytes);
        EXPECT_EQ(read->pendingLineBytes, header.pendingLineBytes);
        EXPECT_EQ(read->heldStderrBytes, header.heldStderrBytes);
        EXPECT_EQ(read->descriptors, header.descriptors);
    }
}

// Derives its cases, the empty text aside, from one accepted text, so that a refusal can be put
// down to the change made.
TEST(CarriedHeader, RefusesAnythingElse)
{
    const std::string good =
        "bootgate-take-over 1\nprocess 17\nnotify-socket /run/n\nphase stderr-only\nfinish-after-discard 0\nlog 10\n"
        "pending-line 0\nheld-stderr 0\ndescriptors listener control state\n";
    // Without this, a mistake in `good` itself would let the refusals below pass for the wrong
    // reason.
    ASSERT_TRUE(parseHeader(good));
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        // `from` must occur in `good`: otherwise find returns npos and replace throws
        // std::out_of_range. Only the first occurrence changes.
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // 4294967296 is 2^32, one more than 32 unsigned bits hold, and the long run of nines exceeds
    // 64 bits, whose largest value has 20 digits. The case that replaces both "log 10" and
    // "pending-line" yields two pending-line lines, the first ahead of its place. The substr case
    // lacks only the final newline.
    const std::string refused[] = {
        "",
        replaced("take-over 1", "take-over 2"),
        replaced("process 17", "process 0"),
        replaced("process 17", "process 4294967296"),
        replaced("notify-socket /run/n\n", ""),
        replaced("stderr-only", "stderr"),
        replaced("finish-after-discard 0", "finish-after-discard 2"),
        replaced("log 10", "log -10"),
        replaced("log 10", "log 10x"),
        replaced("log 10", "log "),
        replaced("log 10", "log 99999999999999999999999"),
        replaced("log 10\npending-line", "pending-line 0\nlog 10\npending-line"),
        replaced("listener control", "listener listener"),
        replaced("state\n", "state pipe\n"),
        replaced("descriptors listener", "descriptors  listener"),
        good.substr(0, good.size() - 1),
        good + "more\n",
        replaced("state\n", "state stdout stderr script listener control state\n"),
        good + std::string(4096, ' '),
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseHeader(text));
    }
}

}  // namespace
}  // namespace bootgate::takeover
