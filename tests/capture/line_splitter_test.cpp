/*
 * Checks that the splitter yields the same lines however its input is cut, and that it gives out
 * nothing more once a line was too long. The shared line cases supply both the bytes and the
 * expected items.
 */
#include "capture/line_splitter.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_line_cases.hpp"

namespace bootgate::capture {
namespace {

// Queue items for `bytes` fed in chunks of `chunkBytes`, the way the runner
// makes them.
std::vector<std::string> split(const std::string& bytes, std::size_t chunkBytes)
{
    LineSplitter splitter(test::lineLimit);
    std::vector<std::string> items;
    for (std::size_t offset = 0; offset < bytes.size(); offset += chunkBytes) {
        splitter.feed(std::string_view(bytes).substr(offset, chunkBytes));
        while (auto line = splitter.nextLine()) {
            items.push_back(*line + "\n");
        }
    }
    // Only finish gives out a last line that has no newline.
    if (auto last = splitter.finish()) {
        items.push_back(*last + "\n");
    }
    return items;
}

TEST(LineSplitter, SplitsEveryCaseInAnyChunking)
{
    for (const auto& lineCase : test::lineCases()) {
        const std::string bytes = test::combinedOutput(lineCase);
        // Whole input, single bytes, and an odd size that cuts at varying places. For an empty
        // case, split feeds nothing and only finish is called.
        for (std::size_t chunkBytes : {std::max<std::size_t>(bytes.size(), 1), std::size_t{1}, std::size_t{4093}}) {
            SCOPED_TRACE(lineCase.name + ", chunks of " + std::to_string(chunkBytes));
            EXPECT_EQ(split(bytes, chunkBytes), lineCase.items);
        }
    }
}

TEST(LineSplitter, StaysSilentAfterALineTooLong)
{
    LineSplitter splitter(4);
    // At a limit of 4, the four bytes "abcd" are already too long, before any newline comes.
    splitter.feed("ab\nabcd");
    EXPECT_EQ(splitter.nextLine(), "ab");
    EXPECT_EQ(splitter.nextLine(), std::nullopt);
    EXPECT_TRUE(splitter.tooLong());
    splitter.feed("\nok\n");
    EXPECT_EQ(splitter.nextLine(), std::nullopt);
    EXPECT_EQ(splitter.finish(), std::nullopt);
}

}  // namespace
}  // namespace bootgate::capture
