#include "client/redirect_location.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace bootgate::client {
namespace {

struct LocationCase {
    std::string location;
    std::string expected;  // "" when the location cannot be read
};

std::string resolved(std::string_view base, std::string_view location)
{
    const auto url = resolveRedirectLocation(*boost::urls::parse_uri(base), location);
    return url ? std::string(url->buffer()) : std::string();
}

TEST(RedirectLocation, ReadsWhatBrowsersFollow)
{
    const std::string base = "http://127.0.0.1:8123/dir/page?x=1#top";
    const LocationCase cases[] = {
        // Strict references, as RFC 3986 resolves them.
        {"/ready", "http://127.0.0.1:8123/ready"},
        {"ready?y=2", "http://127.0.0.1:8123/dir/ready?y=2"},
        {"../a/./b", "http://127.0.0.1:8123/a/b"},
        {"?y", "http://127.0.0.1:8123/dir/page?y"},
        {"http://example.test:81/x", "http://example.test:81/x"},
        {"//example.test/x", "http://example.test/x"},
        {"https://example.test", "https://example.test"},
        {"/a%20b", "http://127.0.0.1:8123/a%20b"},
        // Spaces, bytes from 0x80 and other characters that RFC 3986 refuses, in path and query.
        {"/a b", "http://127.0.0.1:8123/a%20b"},
        {"/über", "http://127.0.0.1:8123/%C3%BCber"},
        {"/就绪", "http://127.0.0.1:8123/%E5%B0%B1%E7%BB%AA"},
        {"/p?q=a b&r=é", "http://127.0.0.1:8123/p?q=a%20b&r=%C3%A9"},
        {"/a\"<>^`{|}[]b", "http://127.0.0.1:8123/a%22%3C%3E%5E%60%7B%7C%7D%5B%5Db"},
        {"/50%/%zz/%4", "http://127.0.0.1:8123/50%25/%25zz/%254"},
        {"/a%20b%c3%bc", "http://127.0.0.1:8123/a%20b%C3%BC"},
        {"/\x01\x7f", "http://127.0.0.1:8123/%01%7F"},
        {"http://example.test/a b?c d", "http://example.test/a%20b?c%20d"},
        // Backslashes are slashes in the authority and path of http(s) URLs, not in the query.
        {"\\r1", "http://127.0.0.1:8123/r1"},
        {"a\\b", "http://127.0.0.1:8123/dir/a/b"},
        {"\\\\example.test\\x", "http://example.test/x"},
        {"/p?a\\b", "http://127.0.0.1:8123/p?a%5Cb"},
        {"http:\\\\example.test\\x", "http://example.test/x"},
        // Any run of slashes before a host; a scheme like the base's without slashes is relative.
        {"http:///example.test/x", "http://example.test/x"},
        {"///example.test/x", "http://example.test/x"},
        {"http:ready", "http://127.0.0.1:8123/dir/ready"},
        {"HTTP:/ready", "http://127.0.0.1:8123/ready"},
        {"https:example.test/x", "https://example.test/x"},
        {"\xc3\xbc:x", "http://127.0.0.1:8123/dir/%C3%BC:x"},
        // Surrounding spaces and controls, tabs and line breaks anywhere, and the fragment go.
        {" \x01/ready \x1f", "http://127.0.0.1:8123/ready"},
        {"/re\tad\ny", "http://127.0.0.1:8123/ready"},
        {"/ready#a b", "http://127.0.0.1:8123/ready"},
        {"#elsewhere", "http://127.0.0.1:8123/dir/page?x=1"},
        // What stays unreadable.
        {"http://[::1/", ""},
        {"http://exa mple.test/", ""},
        {"http://<example>.test/", ""},
        {"http://exa%zzmple.test/", ""},
        {"http://über.test/", ""},
    };
    for (const auto& [location, expected] : cases) {
        SCOPED_TRACE(location);
        EXPECT_EQ(resolved(base, location), expected);
    }
}

TEST(RedirectLocation, ReadsOtherSchemesStrictly)
{
    EXPECT_EQ(resolved("http://127.0.0.1/", "ftp://example.test/a\\b"), "");
    EXPECT_EQ(resolved("http://127.0.0.1/", "ftp://example.test/a"), "ftp://example.test/a");
    EXPECT_EQ(resolved("http://127.0.0.1/", "mailto:a b"), "");
}

}  // namespace
}  // namespace bootgate::client
