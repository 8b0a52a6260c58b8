/*
 * Writes time-stamped lines to standard error and turns arbitrary bytes into quoted, printable
 * text. logLine builds the stamp, message and newline in one string before handing it to writeAll,
 * and passes the message on unescaped. quoteString walks its input one code point at a time:
 * decodeUtf8 gives the length, and isPrintable decides whether those bytes are copied or escaped.
 */
#include "runtime/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iterator>

#include "runtime/write_all.hpp"

namespace bootgate {
namespace {

// Fills the buffer from the right, so short values get leading zeros and digits beyond the count
// are dropped: 7 with a count of 2 gives "07". The count must not exceed the four bytes of the
// buffer.
void appendDigits(std::string& out, unsigned value, int count)
{
    char digits[4];
    for (int i = count - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits, static_cast<std::size_t>(count));
}

struct CodePointRange {
    std::uint32_t first;
    std::uint32_t last;
};

// Code points that are not printable although valid: controls, spaces other
// than U+0020, line and paragraph separators, format characters and private
// use. Unassigned code points count as printable.
constexpr CodePointRange unprintableRanges[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool isPrintable(std::uint32_t codePoint)
{
    if (codePoint < 0x80) {
        return codePoint >= 0x20 && codePoint != 0x7F;
    }
    // The last two code points of every plane, such as U+FFFE and U+1FFFF, are noncharacters; the
    // mask catches them without a table entry for each.
    if ((codePoint & 0xFFFE) == 0xFFFE) {
        return false;
    }
    // Finds the first range that does not end before the code point, which is unprintable only if
    // that range has also begun. The table must therefore stay sorted and free of overlaps. U+2010
    // passes the range ending at U+200F, lands on the one starting at U+2028 and, lying before it,
    // is printable.
    const auto* range = std::lower_bound(std::begin(unprintableRanges), std::end(unprintableRanges), codePoint,
                                         [](const CodePointRange& r, std::uint32_t cp) { return r.last < cp; });
    return range == std::end(unprintableRanges) || codePoint < range->first;
}

// Decodes the UTF-8 sequence at the start of text. Returns its length, or 0
// when it is not well-formed (overlong forms and surrogates included).
std::size_t decodeUtf8(std::string_view text, std::uint32_t& codePoint)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The first byte is read before any length check, so the text must not be empty.
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    std::size_t length;
    // Four lead bytes narrow the range of the second byte: 0xE0 and 0xF0 to shut out overlong
    // forms, 0xED surrogates, and 0xF4 values above U+10FFFF.
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        if (lead == 0xE0) {
            secondLow = 0xA0;
        }
        if (lead == 0xED) {
            secondHigh = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        if (lead == 0xF0) {
            secondLow = 0x90;
        }
        if (lead == 0xF4) {
            secondHigh = 0x8F;
        }
    } else {
        // Ends here for a stray continuation byte, for 0xC0 and 0xC1, which could only begin
        // overlong forms, and for leads above 0xF4.
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    if (byte(1) < secondLow || byte(1) > secondHigh) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: for E2 82 AC the value goes from 0x2 to 0x82 to
        // 0x20AC.
        codePoint = (codePoint << 6) | (byte(i) & 0x3F);
    }
    return length;
}

void appendHex(std::string& out, std::uint32_t value, int digits)
{
    static constexpr char hexDigits[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(hexDigits[(value >> shift) & 0xF]);
    }
}

}  // namespace

void logLine(std::string_view message)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);

    std::string line;
    // The stamp takes 20 bytes, its trailing space included, and the last one is for the newline.
    line.reserve(20 + message.size() + 1);
    appendDigits(line, static_cast<unsigned>(local.tm_year + 1900), 4);
    line.push_back('/');
    appendDigits(line, static_cast<unsigned>(local.tm_mon + 1), 2);
    line.push_back('/');
    appendDigits(line, static_cast<unsigned>(local.tm_mday), 2);
    line.push_back(' ');
    appendDigits(line, static_cast<unsigned>(local.tm_hour), 2);
    line.push_back(':');
    appendDigits(line, static_cast<unsigned>(local.tm_min), 2);
    line.push_back(':');
    appendDigits(line, static_cast<unsigned>(local.tm_sec), 2);
    line.push_back(' ');
    line.append(message);
    if (message.empty() || message.back() != '\n') {
        line.push_back('\n');
    }
    writeAll(STDERR_FILENO, line);
}

std::string quoteString(std::string_view text)
{
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('"');
    while (!text.empty()) {
        std::uint32_t codePoint = 0;
        const std::size_t length = decodeUtf8(text, codePoint);
        // The code point may be half built here, so only the length counts. Dropping a single byte
        // lets a valid character right after a broken sequence survive: the bytes E2 41 give an
        // escaped e2 followed by a plain A.
        if (length == 0) {
            quoted.append("\\x");
            appendHex(quoted, static_cast<unsigned char>(text.front()), 2);
            text.remove_prefix(1);
            continue;
        }
        if (codePoint == '"' || codePoint == '\\') {
            quoted.push_back('\\');
            quoted.push_back(static_cast<char>(codePoint));
        } else if (isPrintable(codePoint)) {
            quoted.append(text.substr(0, length));
        } else {
            switch (codePoint) {
            case '\a': quoted.append("\\a"); break;
            case '\b': quoted.append("\\b"); break;
            case '\f': quoted.append("\\f"); break;
            case '\n': quoted.append("\\n"); break;
            case '\r': quoted.append("\\r"); break;
            case '\t': quoted.append("\\t"); break;
            case '\v': quoted.append("\\v"); break;
            default:
                // The width of the escape follows the size of the code point: U+007F takes two hex
                // digits, U+00A0 four (00a0) and U+E0001 eight (000e0001).
                if (codePoint < 0x80) {
                    quoted.append("\\x");
                    appendHex(quoted, codePoint, 2);
                } else if (codePoint <= 0xFFFF) {
                    quoted.append("\\u");
                    appendHex(quoted, codePoint, 4);
                } else {
                    quoted.append("\\U");
                    appendHex(quoted, codePoint, 8);
                }
            }
        }
        text.remove_prefix(length);
    }
    quoted.push_back('"');
    return quoted;
}

}  // namespace bootgate
