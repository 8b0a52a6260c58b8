/*
 * Builds a table of script writes paired with the lines expected from them, and the byte stream
 * those writes amount to. The cases cover line ends, the order of the two streams and both sides
 * of the length limit. Small helpers make the writes and the long runs of bytes, so that a case at
 * the limit differs from its neighbour by a single byte.
 */
#include "support/capture_line_cases.hpp"

#include <initializer_list>
#include <string_view>

namespace bootgate::test {

namespace {

ScriptWrite out(std::string bytes)
{
    return {Stream::out, std::move(bytes)};
}

ScriptWrite err(std::string bytes)
{
    return {Stream::err, std::move(bytes)};
}

std::string xs(std::size_t count)
{
    // Parentheses choose the count-and-character constructor; braces would ask for a list of
    // characters.
    return std::string(count, 'x');
}

// Appending, rather than operator+, keeps g++ 12 from a false -Warray-bounds.
std::string join(std::initializer_list<std::string_view> parts)
{
    std::string joined;
    for (auto part : parts) {
        joined.append(part);
    }
    return joined;
}

}  // namespace

std::vector<LineCase> lineCases()
{
    // 65535 bytes and an LF make exactly 65536, the longest line that passes. A CR counts too:
    // 65534 bytes with CR LF pass, 65535 with CR LF do not, and neither do 65535 with a final CR
    // and no LF.
    const std::size_t longest = lineLimit - 1;  // bytes before the LF or the end
    // The length is given because the bytes start with a NUL, at which a plain literal would end.
    const std::string_view binary("\0\x1b[31m\xff\xfe\t", 9);
    // After a line that is too long nothing more is expected, neither the lines behind it nor
    // those of standard error; the items before it stay.
    return {
        {"cr_before_lf_removed", {out("a\r\nb\n")}, {"a\n", "b\n"}},
        {"last_line_without_lf", {out("x")}, {"x\n"}},
        {"empty_line", {out("a\n\nb\n")}, {"a\n", "\n", "b\n"}},
        {"no_output", {}, {}},
        {"only_one_cr_removed", {out("a\rb\r\r\n\r\n")}, {"a\rb\r\n", "\n"}},
        {"cr_ending_last_line_removed", {out("x\r")}, {"x\n"}},
        {"bytes_unchanged", {out(join({binary, "\n"}))}, {join({binary, "\n"})}},
        {"stderr_after_stdout", {err("e1\n"), out("o1\n"), err("e2\n"), out("o2\n")}, {"o1\n", "o2\n", "e1\n", "e2\n"}},
        {"stdout_tail_joins_stderr_head", {out("abc"), err("def\n")}, {"abcdef\n"}},
        {"longest_last_line", {out(join({"ok\n", xs(longest)}))}, {"ok\n", join({xs(longest), "\n"})}},
        {"last_line_one_byte_too_long", {out(join({"ok\n", xs(longest + 1)}))}, {"ok\n"}},
        {"last_line_cr_counts", {out(join({"ok\n", xs(longest), "\r"}))}, {"ok\n"}},
        {"longest_line_with_lf", {out(join({xs(longest), "\nafter\n"}))}, {join({xs(longest), "\n"}), "after\n"}},
        {"longest_line_with_cr_lf",
         {out(join({xs(longest - 1), "\r\nafter\n"}))},
         {join({xs(longest - 1), "\n"}), "after\n"}},
        {"line_with_lf_one_byte_too_long", {out(join({"ok\n", xs(longest + 1), "\nafter\n"})), err("e\n")}, {"ok\n"}},
        {"line_with_cr_lf_one_byte_too_long", {out(join({"ok\n", xs(longest), "\r\nafter\n"}))}, {"ok\n"}},
        {"too_long_on_stderr", {out("o\n"), err(join({xs(longest + 1), "\ne\n"}))}, {"o\n"}},
    };
}

std::string combinedOutput(const LineCase& lineCase)
{
    // Gathered apart and joined last, so "abc" to standard output and "def\n" to standard error
    // meet as the one line "abcdef\n".
    std::string stdoutBytes;
    std::string stderrBytes;
    for (const auto& write : lineCase.writes) {
        (write.stream == Stream::out ? stdoutBytes : stderrBytes) += write.bytes;
    }
    return stdoutBytes + stderrBytes;
}

}  // namespace bootgate::test
