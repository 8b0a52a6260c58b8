#include "http/http_date.hpp"

#include <array>
#include <cstdint>
#include <limits>

namespace bootgate::http {
namespace {

constexpr std::size_t httpDateLength = 29;
using HttpDateBuffer = std::array<char, httpDateLength>;

// Fills from the right and pads with zeros: 7 with a count of 2 gives "07". Digits beyond count
// are dropped.
void putDigits(char* out, unsigned value, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

void formatHttpDate(std::chrono::sys_seconds when, HttpDateBuffer& out)
{
    static constexpr std::string_view weekdayNames = "SunMonTueWedThuFriSat";
    static constexpr std::string_view monthNames = "JanFebMarAprMayJunJulAugSepOctNovDec";

    // floor rounds towards the past, so a time before 1970 still gets its own day and a time of
    // day that is not negative.
    const auto day = std::chrono::floor<std::chrono::days>(when);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{when - day};
    const unsigned weekday = std::chrono::weekday{day}.c_encoding();
    const unsigned month = static_cast<unsigned>(date.month());

    char* p = out.data();
    // c_encoding() counts from Sunday as 0, like the table: Tuesday is 2, so its name starts at
    // offset 6.
    weekdayNames.copy(p, 3, weekday * 3);
    p[3] = ',';
    p[4] = ' ';
    putDigits(p + 5, static_cast<unsigned>(date.day()), 2);
    p[7] = ' ';
    // Months count from 1, so December starts at (12 - 1) * 3 = 33.
    monthNames.copy(p + 8, 3, (month - 1) * 3);
    p[11] = ' ';
    putDigits(p + 12, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    p[16] = ' ';
    putDigits(p + 17, static_cast<unsigned>(time.hours().count()), 2);
    p[19] = ':';
    putDigits(p + 20, static_cast<unsigned>(time.minutes().count()), 2);
    p[22] = ':';
    putDigits(p + 23, static_cast<unsigned>(time.seconds().count()), 2);
    std::string_view(" GMT").copy(p + 25, 4);
}

}  // namespace

std::string httpDate(std::chrono::system_clock::time_point when)
{
    HttpDateBuffer buffer;
    formatHttpDate(std::chrono::floor<std::chrono::seconds>(when), buffer);
    return std::string(buffer.data(), buffer.size());
}

std::string_view currentHttpDate()
{
    thread_local HttpDateBuffer cached{};
    // A second the clock does not show, so the first call on a thread formats.
    thread_local std::int64_t cachedSecond = std::numeric_limits<std::int64_t>::min();

    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::int64_t second = now.time_since_epoch().count();
    if (second != cachedSecond) {
        formatHttpDate(now, cached);
        cachedSecond = second;
    }
    return {cached.data(), cached.size()};
}

}  // namespace bootgate::http
