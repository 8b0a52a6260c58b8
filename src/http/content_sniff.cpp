/*
 * Guesses a body's media type from its first bytes. The tests run in a fixed order and the first
 * match decides: HTML tags, the first signature table, MP4, WebM, then the second table. When none
 * matches, a scan for control bytes chooses between binary data and plain text, so there is an
 * answer for any input, and empty input counts as plain text. The returned views point at string
 * literals and stay valid after the data is gone.
 */
#include "http/content_sniff.hpp"

#include <array>
#include <cstdint>

namespace bootgate::http {
namespace {

using Byte = unsigned char;

constexpr std::string_view htmlType = "text/html; charset=utf-8";
constexpr std::string_view xmlType = "text/xml; charset=utf-8";
constexpr std::string_view plainTextType = "text/plain; charset=utf-8";
constexpr std::string_view binaryType = "application/octet-stream";

// Plain char may be signed, which would make 0xFF compare as -1 and break the range and mask
// tests, so bytes are read through this cast. The caller checks the index.
Byte at(std::string_view data, std::size_t index)
{
    return static_cast<Byte>(data[index]);
}

bool isWhitespaceByte(Byte b)
{
    return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ';
}

bool isTagTerminatingByte(Byte b)
{
    return b == ' ' || b == '>';
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out because text may hold
// them. Bytes from 0x7F up are not counted either, so UTF-8 text beyond ASCII stays text.
bool isBinaryDataByte(Byte b)
{
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

bool startsWith(std::string_view data, std::string_view prefix)
{
    // substr stops at the end of the data, so shorter data simply compares unequal.
    return data.substr(0, prefix.size()) == prefix;
}

// A signature whose bytes must match exactly, except where the mask holds 0x00
// (any byte) or 0xDF (an ASCII letter in either case).
struct MaskedSignature {
    std::string_view pattern;
    // As long as the pattern, since both are read with the same index. The mask is applied to the
    // data alone, so where it is 0x00 the pattern must hold 0x00 too, or the entry could never
    // match.
    std::string_view mask;
    bool skipLeadingWhitespace;
    std::string_view type;
};

bool matches(std::string_view data, const MaskedSignature& signature)
{
    std::size_t start = 0;
    if (signature.skipLeadingWhitespace) {
        while (start < data.size() && isWhitespaceByte(at(data, start))) {
            ++start;
        }
    }
    // The skipping loop stops at the end at the latest, so the subtraction cannot wrap. Bytes the
    // mask ignores must still be present: a UTF-16 byte order mark needs two more bytes after it
    // to match.
    if (data.size() - start < signature.pattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < signature.pattern.size(); ++i) {
        const Byte mask = static_cast<Byte>(signature.mask[i]);
        if ((at(data, start + i) & mask) != static_cast<Byte>(signature.pattern[i])) {
            return false;
        }
    }
    return true;
}

// An HTML tag (or comment opening) after optional whitespace, matched without
// regard to letter case and followed by a space or '>'.
bool matchesHtmlTag(std::string_view data, std::string_view tag)
{
    std::size_t start = 0;
    while (start < data.size() && isWhitespaceByte(at(data, start))) {
        ++start;
    }
    // One byte more than the tag, for the terminator read at the end: "<p" alone is too short,
    // "<p>" is enough.
    if (data.size() - start < tag.size() + 1) {
        return false;
    }
    for (std::size_t i = 0; i < tag.size(); ++i) {
        Byte b = at(data, start + i);
        // Folds the data but not the tag, so the tags in the table must be written in upper case.
        if (b >= 'a' && b <= 'z') {
            b = static_cast<Byte>(b - ('a' - 'A'));
        }
        if (b != static_cast<Byte>(tag[i])) {
            return false;
        }
    }
    // The terminator keeps a short tag from matching a longer word: "<br>" fails against "<B"
    // because 'r' follows, and matches "<BR" instead.
    return isTagTerminatingByte(at(data, start + tag.size()));
}

using namespace std::string_view_literals;

// All of these give the same type, so their order does not affect the result.
constexpr std::array htmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

// The sv suffix keeps the full length of literals with zero bytes inside, which a conversion from
// a plain pointer would cut at the first one. A letter that is also a hexadecimal digit is itself
// escaped after \x00, as in "\x00\x41IFF", because "\x00A" would be read as the single byte 0x0A.
// The three RIFF entries are told apart by the bytes from offset 8, after the four masked ones.
constexpr std::array signatures = {
    // Markup and documents, then byte order marks.
    MaskedSignature{"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, xmlType},
    MaskedSignature{"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/pdf"sv},
    MaskedSignature{"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
                    "application/postscript"sv},
    MaskedSignature{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"sv},
    MaskedSignature{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"sv},
    MaskedSignature{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, plainTextType},
    // Images.
    MaskedSignature{"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"sv},
    MaskedSignature{"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"sv},
    MaskedSignature{"BM"sv, "\xFF\xFF"sv, false, "image/bmp"sv},
    MaskedSignature{"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"sv},
    MaskedSignature{"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"sv},
    MaskedSignature{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
                    "image/webp"sv},
    MaskedSignature{"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/png"sv},
    MaskedSignature{"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, false, "image/jpeg"sv},
    // Audio and video; MP4 and WebM need more than a fixed pattern and come after.
    MaskedSignature{"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
                    "audio/aiff"sv},
    MaskedSignature{"ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"sv},
    MaskedSignature{"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"sv},
    MaskedSignature{"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"sv},
    MaskedSignature{"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
                    "video/avi"sv},
    MaskedSignature{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
                    "audio/wave"sv},
};

// Kept apart from the first table because the MP4 and WebM tests run between the two.
constexpr std::array laterSignatures = {
    // Fonts.
    MaskedSignature{"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/ttf"sv},
    MaskedSignature{"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/otf"sv},
    MaskedSignature{"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/collection"sv},
    MaskedSignature{"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/woff"sv},
    MaskedSignature{"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/woff2"sv},
    // Archives.
    MaskedSignature{"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, false, "application/x-gzip"sv},
    MaskedSignature{"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, false, "application/zip"sv},
    MaskedSignature{"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/x-rar-compressed"sv},
    // WebAssembly binary module.
    MaskedSignature{"\x00\x61sm"sv, "\xFF\xFF\xFF\xFF"sv, false, "application/wasm"sv},
};

// An ISO base media file whose "ftyp" box names the brand "mp4" as its major
// brand or among its compatible brands.
bool isMp4(std::string_view data)
{
    if (data.size() < 12) {
        return false;
    }
    // Big-endian box length. Widening each byte to 32 unsigned bits first keeps a high first byte
    // from being shifted into the sign of an int.
    const std::uint32_t boxSize = (std::uint32_t{at(data, 0)} << 24) | (std::uint32_t{at(data, 1)} << 16) |
                                  (std::uint32_t{at(data, 2)} << 8) | std::uint32_t{at(data, 3)};
    // The whole box must be within the data, which also keeps the brand loop's offsets in range,
    // as substr throws for a start past the end. A box of 24 bytes (00 00 00 18) has compatible
    // brands at offsets 16 and 20.
    if (data.size() < boxSize || boxSize % 4 != 0) {
        return false;
    }
    if (data.substr(4, 4) != "ftyp") {
        return false;
    }
    if (data.substr(8, 3) == "mp4") {
        return true;
    }
    // Offsets 12 to 15 hold the major brand's version.
    for (std::size_t offset = 16; offset < boxSize; offset += 4) {
        // Three of a brand's four bytes are compared, so "mp41" and "mp42" both match.
        if (data.substr(offset, 3) == "mp4") {
            return true;
        }
    }
    return false;
}

// A Matroska (EBML) file whose DocType element, near the start, is "webm".
bool isWebm(std::string_view data)
{
    if (!startsWith(data, "\x1A\x45\xDF\xA3"sv)) {
        return false;
    }
    constexpr std::size_t docTypeSearchEnd = 38;
    // Starts after the four signature bytes and looks for the DocType element's ID, 0x42 0x82. A
    // pair that does not lead to "webm" does not end the search.
    for (std::size_t i = 4; i + 1 < data.size() && i < docTypeSearchEnd; ++i) {
        if (at(data, i) != 0x42 || at(data, i + 1) != 0x82) {
            continue;
        }
        std::size_t position = i + 2;
        if (position >= data.size()) {
            return false;
        }
        // The element size is a variable-length integer: its length is one more
        // than the number of leading zero bits of its first byte.
        std::size_t sizeLength = 1;
        // 0x84 has its top bit set, so the size takes one byte; 0x40 has one leading zero bit and
        // takes two. The length stops at 8, even for a first byte of 0x00.
        for (Byte marker = 0x80; sizeLength < 8 && (at(data, position) & marker) == 0; marker >>= 1) {
            ++sizeLength;
        }
        position += sizeLength;
        // Zero bytes before the name are passed over.
        while (position < data.size() && at(data, position) == 0x00) {
            ++position;
        }
        // The size's length may have carried the position past the end, where substr would throw,
        // so the position is checked first.
        if (position <= data.size() && data.substr(position, 4) == "webm") {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view data)
{
    // From here on nothing looks beyond this prefix, so a control byte further into the body does
    // not change the answer. Shorter data is taken whole.
    data = data.substr(0, sniffLength);

    for (std::string_view tag : htmlTags) {
        if (matchesHtmlTag(data, tag)) {
            return htmlType;
        }
    }
    for (const MaskedSignature& signature : signatures) {
        if (matches(data, signature)) {
            return signature.type;
        }
    }
    if (isMp4(data)) {
        return "video/mp4";
    }
    if (isWebm(data)) {
        return "video/webm";
    }
    for (const MaskedSignature& signature : laterSignatures) {
        if (matches(data, signature)) {
            return signature.type;
        }
    }
    // A single such byte is enough to make the data binary.
    for (char c : data) {
        if (isBinaryDataByte(static_cast<Byte>(c))) {
            return binaryType;
        }
    }
    return plainTextType;
}

}  // namespace bootgate::http
