/*
 * Checks cleanPath over one table of raw paths and expected results, and feeds each result back in
 * to see that cleaning it again changes nothing.
 */
#include "http/path_clean.hpp"

#include <gtest/gtest.h>

namespace bootgate::http {
namespace {

TEST(CleanPath, ResolvesSegments)
{
    struct Case {
        const char* path;
        const char* expected;
    };
    // A trailing slash survives: "/a/b/../" drops b and gives "/a/", while "/a/b/.." gives "/a". A
    // .. with nothing left to drop stays at the root, so "/a/b/../../.." becomes "/".
    const Case cases[] = {
        {"", "/"},
        {"/", "/"},
        {"a", "/a"},
        {"a/b/", "/a/b/"},
        {"/api/script_output", "/api/script_output"},
        {"//api/script_output", "/api/script_output"},
        {"/api//check_backend", "/api/check_backend"},
        {"/x/../api/check_backend", "/api/check_backend"},
        {"/a/./b/", "/a/b/"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/a/b/../../..", "/"},
        {"/..", "/"},
        {"/../", "/"},
        {"..", "/"},
        {"/../../x", "/x"},
        {"/.", "/"},
        {"/./", "/"},
        {"///", "/"},
        {"/a//", "/a/"},
        // Names that only look like dot segments are kept.
        {"/...", "/..."},
        {"/a/..b/.c", "/a/..b/.c"},
        // The escaped form is cleaned as it is: no decoding first.
        {"/%2F/x", "/%2F/x"},
        {"/a/%2e%2e/b", "/a/%2e%2e/b"},
        {"/a/%2E/b", "/a/%2E/b"},
        {"/a%2F..%2Fb", "/a%2F..%2Fb"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cleanPath(c.path), c.expected) << "path: \"" << c.path << '"';
        EXPECT_EQ(cleanPath(c.expected), c.expected) << "a clean path must stay as it is";
    }
}

}  // namespace
}  // namespace bootgate::http
