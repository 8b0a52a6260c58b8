/*
 * Checks quoteString with a table, and logLine by what reaches standard error. StderrCapture
 * points the descriptor at a temporary file while lines are logged, and finish puts it back and
 * returns the file's content. The tests then cut that output at fixed widths, a stamp prefix and
 * then the message. Standard error and TZ belong to the whole process, so these tests must not run
 * in parallel within it.
 */
#include "runtime/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <latch>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace bootgate {
namespace {

using namespace std::string_literals;

TEST(QuoteString, EscapesWhatIsNotPrintable)
{
    struct Case {
        std::string input;
        const char* expected;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"GET /index.html", R"("GET /index.html")"},
        {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"\x00\x01\x1F\x7F"s, R"("\x00\x01\x1f\x7f")"},
        {"'single' quotes and ` stay", R"("'single' quotes and ` stay")"},
        // Printable UTF-8 stays as it is.
        {"websocket/协议 é ü 😀", R"("websocket/协议 é ü 😀")"},
        // Bytes that are not valid UTF-8: stray, truncated, overlong, surrogate, too large.
        {"a\xFF"
         "b",
         R"("a\xffb")"},
        {"\xC3", R"("\xc3")"},
        {"\xE4\xB8", R"("\xe4\xb8")"},
        {"\xC0\xAF", R"("\xc0\xaf")"},
        {"\xE0\x80\xAF", R"("\xe0\x80\xaf")"},
        {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
        {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        {"\xE4\xB8"
         "x",
         R"("\xe4\xb8x")"},
        // Valid code points that are not printable.
        {"\u0085", R"("\u0085")"},
        {"a\u00A0b", R"("a\u00a0b")"},
        {"\u00AD", R"("\u00ad")"},
        {"\u200B\u200E", R"("\u200b\u200e")"},
        {"\u2028\u2029", R"("\u2028\u2029")"},
        {"\u3000", R"("\u3000")"},
        {"\uFEFF", R"("\ufeff")"},
        {"\uE000", R"("\ue000")"},
        {"\xEF\xBF\xBF", R"("\uffff")"},
        {"\U000E0001", R"("\U000e0001")"},
        {"\U0010FFFD", R"("\U0010fffd")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quoteString(c.input), c.expected);
    }
}

// Sends standard error to a file for the lifetime of the object.
class StderrCapture {
public:
    StderrCapture()
    {
        // A writable array, since mkstemp replaces the X's in place with the name it chose.
        char name[] = "/tmp/bootgate_logger_testXXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) {
            throw std::runtime_error("mkstemp failed");
        }
        path_ = name;
        ::close(fd);
        // Opened anew with O_APPEND, so that each write lands at the end of the file.
        const int appendFd = ::open(name, O_WRONLY | O_APPEND);
        savedStderr_ = ::dup(STDERR_FILENO);
        ::dup2(appendFd, STDERR_FILENO);
        ::close(appendFd);
    }
    ~StderrCapture()
    {
        restore();
        ::unlink(path_.c_str());
    }
    std::string finish()
    {
        // Restoring first sends later output to the real standard error again; the restore in the
        // destructor then does nothing.
        restore();
        std::ifstream file(path_, std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf();
        return content.str();
    }

private:
    void restore()
    {
        if (savedStderr_ < 0) {
            return;
        }
        ::dup2(savedStderr_, STDERR_FILENO);
        ::close(savedStderr_);
        savedStderr_ = -1;
    }
    std::string path_;
    int savedStderr_ = -1;
};

// "YYYY/MM/DD HH:MM:SS " with digits where the letters are.
bool isStampPrefix(std::string_view text)
{
    static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
    if (text.size() < shape.size()) {
        return false;
    }
    // Only the form is checked, so 99:99:99 would pass, and what follows the 20 characters is
    // ignored.
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

std::string localStamp(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    return stamp;
}

TEST(LogLine, PrefixesLocalDateAndTime)
{
    StderrCapture capture;
    // The clock may tick while logging, so the stamp may match the second before or the one after.
    const std::time_t before = std::time(nullptr);
    logLine("http: proxy error: " + quoteString("dial tcp: refused"));
    logLine("already ends in a line feed\n");
    const std::time_t after = std::time(nullptr);
    const std::string output = capture.finish();

    const std::string first = "http: proxy error: \"dial tcp: refused\"\n";
    const std::string second = "already ends in a line feed\n";
    // An ASSERT, because the substr calls below could throw on shorter output. Each 20 is the
    // stamp with its trailing space; localStamp gives 19 characters without it.
    ASSERT_EQ(output.size(), 20 + first.size() + 20 + second.size()) << output;
    EXPECT_TRUE(isStampPrefix(output)) << output;
    EXPECT_EQ(output.substr(20, first.size()), first);
    EXPECT_TRUE(isStampPrefix(output.substr(20 + first.size()))) << output;
    EXPECT_EQ(output.substr(40 + first.size()), second);
    const std::string stamp = output.substr(0, 19);
    EXPECT_TRUE(stamp == localStamp(before) || stamp == localStamp(after)) << stamp;
}

// In a zone far from UTC, a stamp in UTC would be off by hours.
TEST(LogLine, UsesTheLocalTimeZone)
{
    const char* savedZone = std::getenv("TZ");
    // Copied, as setenv may invalidate what getenv returned; savedZone itself serves only as a
    // flag from here on.
    const std::string saved = savedZone ? savedZone : "";
    ::setenv("TZ", "UTC-14", 1);  // fourteen hours east of UTC
    ::tzset();
    std::string output;
    const std::time_t before = std::time(nullptr);
    {
        StderrCapture capture;
        logLine("x");
        output = capture.finish();
    }
    const std::time_t after = std::time(nullptr);
    // Worked out while TZ still names the test's zone, before it is put back.
    const std::string expectedBefore = localStamp(before);
    const std::string expectedAfter = localStamp(after);
    if (savedZone) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();

    const std::string stamp = output.substr(0, 19);
    EXPECT_TRUE(stamp == expectedBefore || stamp == expectedAfter) << output;
    // TZ is back by now, so the same moment is formatted in the original zone and has to differ.
    EXPECT_NE(stamp, localStamp(after)) << "the stamp ignores the time zone";
}

// Each line goes out whole even when many threads log at once.
TEST(LogLine, ConcurrentLinesDoNotInterleave)
{
    constexpr int threadCount = 8;
    constexpr int linesPerThread = 1000;
    StderrCapture capture;
    // Holds the threads back until all 8 are ready, so that their writes can overlap.
    std::latch start(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([t, &start] {
            const std::string payload(300, static_cast<char>('a' + t));
            start.arrive_and_wait();
            for (int i = 0; i < linesPerThread; ++i) {
                logLine(payload);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::string output = capture.finish();

    std::istringstream lines(output);
    int count = 0;
    for (std::string text; std::getline(lines, text); ++count) {
        ASSERT_EQ(text.size(), 20u + 300u) << "line " << count << ": " << text.substr(0, 80);
        ASSERT_TRUE(isStampPrefix(text)) << text.substr(0, 80);
        // Position 20 is the first payload letter. A payload is one thread's own letter 300 times,
        // so a different letter after it means that two writes got mixed.
        ASSERT_EQ(text.find_first_not_of(text[20], 20), std::string::npos) << text.substr(0, 80);
    }
    EXPECT_EQ(count, threadCount * linesPerThread);
}

}  // namespace
}  // namespace bootgate
