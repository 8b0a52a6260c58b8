/*
 * Checks sniffContentType against tables of byte strings, each paired with the content type it
 * must give. Most tests pass a braced list of cases to expectSniffed, which compares them one by
 * one and names those that fail. Two helpers build MP4 and EBML headers whose length fields follow
 * from their contents, and the last test places bytes on either side of the 512-byte limit.
 */
#include "http/content_sniff.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace bootgate::http {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view xml = "text/xml; charset=utf-8";
constexpr std::string_view text = "text/plain; charset=utf-8";
constexpr std::string_view binary = "application/octet-stream";

struct Case {
    const char* name;
    // A std::string, because many inputs contain NUL bytes. Those literals carry the s suffix,
    // which keeps their full length; a plain literal would end at its first NUL.
    std::string data;
    std::string_view expected;
};

void expectSniffed(const std::initializer_list<Case>& cases)
{
    for (const Case& c : cases) {
        EXPECT_EQ(sniffContentType(c.data), c.expected) << c.name;
    }
}

TEST(SniffContentType, Markup)
{
    // A tag counts only if a space or > follows its name: "<html" has nothing after it and
    // "<html\n>" has a line feed, so both are text. Likewise "<!--note-->" has an n where "<!--
    // note -->" has its space.
    expectSniffed({
        {"doctype", "<!DOCTYPE html><p>x", html},
        {"doctype in lower case", "<!doctype HTML>", html},
        {"leading whitespace", " \t\r\n\f<html>", html},
        {"tag ended by a space", "<HtMl lang=en>", html},
        {"head", "<head>", html},
        {"script", "<script>alert(1)</script>", html},
        {"iframe", "<iframe src=x>", html},
        {"h1", "<h1>Title</h1>", html},
        {"div", "<div>", html},
        {"font", "<FONT face=x>", html},
        {"table", "<table>", html},
        {"a", "<a href=x>", html},
        {"style", "<style>", html},
        {"title", "<title>", html},
        {"b", "<b>bold</b>", html},
        {"body", "<body>", html},
        {"br", "<br>", html},
        {"p", "<p>", html},
        {"comment", "<!-- note -->", html},
        {"comment needs a terminating byte", "<!--note-->", text},
        {"longer tag name", "<htmlx>", text},
        {"tag at the very end", "<html", text},
        {"tag ended by a line feed", "<html\n>", text},
        {"unknown tag", "<span>x</span>", text},
        {"xml", "<?xml version=\"1.0\"?><a/>", xml},
        {"xml after whitespace", "\n  <?xml version=\"1.0\"?>", xml},
        {"xml is case-sensitive", "<?XML version=\"1.0\"?>", text},
        {"pdf", "%PDF-1.7\n", "application/pdf"},
        {"pdf allows no leading whitespace", " %PDF-1.7", text},
        {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
    });
}

TEST(SniffContentType, ByteOrderMarks)
{
    expectSniffed({
        {"UTF-16BE", "\xFE\xFF\x00h\x00i"s, "text/plain; charset=utf-16be"},
        {"UTF-16LE", "\xFF\xFEh\x00i\x00"s, "text/plain; charset=utf-16le"},
        {"UTF-8", "\xEF\xBB\xBFhello", text},
        {"UTF-8 before a NUL byte", "\xEF\xBB\xBF\x00"s, text},
        {"UTF-16 mark alone is too short for the signature", "\xFE\xFF", text},
    });
}

TEST(SniffContentType, ImagesAudioAndVideo)
{
    // An A right after \x00 would be read as one more hex digit of the escape, so the AIFF and AVI
    // tags start with \x41 instead.
    expectSniffed({
        {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
        {"bmp", "BM\x36\x00\x0C\x00"s, "image/bmp"},
        {"gif87a", "GIF87a\x01\x00"s, "image/gif"},
        {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
        {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, "image/png"},
        {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
        {"aiff", "FORM\x00\x00\x10\x00\x41IFFCOMM"s, "audio/aiff"},
        {"mp3 with ID3", "ID3\x04\x00\x00"s, "audio/mpeg"},
        {"ogg", "OggS\x00\x02"s, "application/ogg"},
        {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        {"avi", "RIFF\x00\x10\x00\x00\x41VI LIST"s, "video/avi"},
        {"wave", "RIFF\x24\x08\x00\x00WAVEfmt "s, "audio/wave"},
        {"riff of another kind", "RIFF\x24\x08\x00\x00XXXX\x01"s, binary},
    });
}

// Builds an ftyp box: a big-endian size, the tag, the major brand, four fixed bytes and the
// compatible brands. A negative declaredSize means the true size; 0 or more is written as given,
// to make boxes that misstate their length.
std::string mp4Header(std::string majorBrand, std::string compatibleBrands, int declaredSize = -1)
{
    std::string box = "ftyp" + majorBrand + "\x00\x00\x02\x00"s + compatibleBrands;
    // The size counts its own four bytes. For "isom" with "iso2mp41" the box string has 4 + 4 + 4
    // + 8 = 20 bytes, so 24 is written.
    const auto size = static_cast<unsigned>(declaredSize >= 0 ? declaredSize : static_cast<int>(box.size() + 4));
    std::string header{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                       static_cast<char>(size)};
    return header + box;
}

std::string ebmlHeader(std::string docType)
{
    std::string elements = "\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"s;
    // A length is one byte with the top bit set, which works for lengths up to 126. With "webm"
    // the name's length byte is 0x84, and the elements add up to 16 + 3 + 4 + 8 = 31 bytes, which
    // gives 0x9F in the header.
    elements += "\x42\x82"s + static_cast<char>(0x80 | docType.size()) + docType;
    elements += "\x42\x87\x81\x02\x42\x85\x81\x02"s;
    return "\x1A\x45\xDF\xA3"s + static_cast<char>(0x80 | elements.size()) + elements;
}

TEST(SniffContentType, Mp4AndWebm)
{
    // The declared size of 27 comes with xxxx appended so that 28 bytes are there: the box fits,
    // and only the multiple-of-4 rule can reject it.
    expectSniffed({
        {"mp4 major brand", mp4Header("mp42", "isommp42"), "video/mp4"},
        {"mp4 among compatible brands", mp4Header("isom", "iso2avc1mp41"), "video/mp4"},
        {"no mp4 brand", mp4Header("qt  ", "qt  "), binary},
        {"box larger than the data", mp4Header("isom", "iso2mp41", 64), binary},
        {"box size not a multiple of 4", mp4Header("isom", "iso2mp41", 27) + "xxxx", binary},
        {"webm", ebmlHeader("webm"), "video/webm"},
        {"other matroska", ebmlHeader("matroska"), binary},
    });
}

TEST(SniffContentType, FontsArchivesAndWebAssembly)
{
    expectSniffed({
        {"truetype", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
        {"opentype", "OTTO\x00\x0A"s, "font/otf"},
        {"collection", "ttcf\x00\x01"s, "font/collection"},
        {"woff", "wOFF\x00\x01"s, "font/woff"},
        {"woff2", "wOF2\x00\x01"s, "font/woff2"},
        {"gzip", "\x1F\x8B\x08\x00\x00\x00"s, "application/x-gzip"},
        {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        {"rar", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
        {"rar 5 is not the legacy signature", "Rar!\x1A\x07\x01\x00"s, binary},
        {"webassembly", "\x00\x61sm\x01\x00\x00\x00"s, "application/wasm"},
    });
}

TEST(SniffContentType, TextOrBinary)
{
    expectSniffed({
        {"empty", "", text},
        {"plain text", "hello, world\r\n\tindented\n", text},
        {"json", "{\"ok\": true}", text},
        {"utf-8 text", "程序启动中，请稍候…", text},
        {"escape, form feed and DEL are not binary bytes", "\x1B[1mbold\x1B[0m\f\x7F", text},
        {"invalid utf-8 is not binary either", "\xC3\x28\xFF", text},
        {"NUL", "ab\x00"s, binary},
        {"vertical tab", "ab\x0B", binary},
        {"unit separator", "ab\x1F", binary},
        {"shift out", "ab\x0E", binary},
    });
}

// Only the first 512 bytes count.
TEST(SniffContentType, LooksAtTheFirst512BytesOnly)
{
    const auto padded = [](char filler, std::size_t count, std::string_view tail) {
        std::string data(count, filler);
        data.append(tail);
        return data;
    };
    // 511 fillers make the NUL the 512th byte, the last one looked at; one filler more puts it out
    // of sight.
    EXPECT_EQ(sniffContentType(padded('a', 511, "\x00"sv)), binary);
    EXPECT_EQ(sniffContentType(padded('a', 512, "\x00"sv)), text);
    // 505 spaces leave the whole tag within the limit, ending at byte 511. With 507 the > is byte
    // 513, so the tag has no terminating byte, and a NUL in that place goes unseen as well.
    EXPECT_EQ(sniffContentType(padded(' ', 505, "<html>")), html);
    EXPECT_EQ(sniffContentType(padded(' ', 507, "<html>")), text);
    EXPECT_EQ(sniffContentType(padded(' ', 507, "<html\x00"sv)), text);
}

}  // namespace
}  // namespace bootgate::http
