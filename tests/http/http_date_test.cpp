#include "http/http_date.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace bootgate::http {
namespace {

using std::chrono::system_clock;

system_clock::time_point at(long long secondsSinceEpoch, int extraMilliseconds = 0)
{
    return system_clock::time_point{std::chrono::seconds{secondsSinceEpoch} +
                                    std::chrono::milliseconds{extraMilliseconds}};
}

TEST(HttpDate, FormatsImfFixdate)
{
    struct Case {
        system_clock::time_point when;
        const char* expected;
    };
    const Case cases[] = {
        {at(0), "Thu, 01 Jan 1970 00:00:00 GMT"},
        {at(1797352624), "Tue, 15 Dec 2026 16:37:04 GMT"},
        {at(1709251199), "Thu, 29 Feb 2024 23:59:59 GMT"},
        {at(4102444800), "Fri, 01 Jan 2100 00:00:00 GMT"},
        // Fractions of a second are dropped, not rounded, also before the epoch.
        {at(1797352624, 999), "Tue, 15 Dec 2026 16:37:04 GMT"},
        {at(0, -1), "Wed, 31 Dec 1969 23:59:59 GMT"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(httpDate(c.when), c.expected);
    }
}

// The cached form must always be the current second's, also after the second
// changes, and each thread has its own cache.
TEST(HttpDate, CurrentDateFollowsTheClock)
{
    const auto checkNow = [] {
        const std::string before = httpDate(system_clock::now());
        const std::string current{currentHttpDate()};
        const std::string after = httpDate(system_clock::now());
        EXPECT_TRUE(current == before || current == after) << current << " not in [" << before << ", " << after << "]";
        return current;
    };

    const std::string first = checkNow();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{3};
    std::string latest = first;
    while (latest == first && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{20});  // looks again until the second turns
        latest = checkNow();
    }
    EXPECT_NE(latest, first) << "the cached date never moved on";

    std::thread other([&] {
        for (int i = 0; i < 100; ++i) {
            checkNow();
        }
    });
    for (int i = 0; i < 100; ++i) {
        checkNow();
    }
    other.join();
}

}  // namespace
}  // namespace bootgate::http
