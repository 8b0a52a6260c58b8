/*
 * Runs GzipDecoder over streams compressed by zlib and checks both the decoded bytes and the way
 * damage is reported. sampleBody makes a body, gzipCompress packs it, and decodeInPieces drives
 * the decoder: feed a piece, decode until it returns 0, and call finish after the last piece. The
 * tests on truncation and on empty input use the decoder directly, because they look at its state
 * before finish or feed it nothing.
 */
#include "http/gzip_decoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace bootgate::http {
namespace {

std::string gzipCompress(std::string_view data)
{
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound gives an upper limit, so one deflate call with Z_FINISH has room to complete
    // the stream.
    std::string compressed(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
    stream.avail_out = static_cast<uInt>(compressed.size());
    const int result = deflate(&stream, Z_FINISH);
    // The size is taken before deflateEnd and the result is checked after it, so that a throw does
    // not leak zlib's state.
    compressed.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("deflate did not finish");
    }
    return compressed;
}

// Text with repeats and some noise, so that it compresses but not trivially.
std::string sampleBody(std::size_t size)
{
    using namespace std::string_view_literals;
    static constexpr std::string_view words[] = {"backend "sv, "gateway "sv,     "初始化 "sv,
                                                 "script\n"sv, "\x00\x01\xFF"sv, "{\"ok\":1} "sv};
    std::string body;
    // The last append may run past size, by 9 bytes at most since the longest word has 10; the
    // resize at the end cuts it back.
    body.reserve(size + 16);
    std::uint32_t state = 12345;
    while (body.size() < size) {
        state = state * 1664525u + 1013904223u;
        if (state % 7 == 0) {
            body.push_back(static_cast<char>(state >> 24));
        } else {
            // Words are picked by the high bits, as the low bits of such a generator repeat in
            // short cycles.
            body.append(words[(state >> 16) % std::size(words)]);
        }
    }
    body.resize(size);
    return body;
}

struct Decoded {
    std::string output;
    bool failed = false;
    bool finished = false;
    std::string error;
};

// Feeds compressed in pieces of the given sizes (round robin) and drains the
// output after each piece through buffers of the given sizes, the way a relay
// would; then tells the decoder the input is over.
Decoded decodeInPieces(std::string_view compressed, std::initializer_list<std::size_t> inputSizes,
                       std::initializer_list<std::size_t> outputSizes)
{
    GzipDecoder decoder;
    Decoded result;
    // Both size lists must hold at least one entry, as std::max and the modulo below need one. The
    // buffer fits the largest room handed out.
    std::vector<char> buffer(std::max(outputSizes));
    const std::vector<std::size_t> inputs(inputSizes);
    const std::vector<std::size_t> outputs(outputSizes);
    std::size_t outputTurn = 0;
    for (std::size_t offset = 0, turn = 0; offset < compressed.size() && !decoder.failed(); ++turn) {
        const std::size_t size = std::min(inputs[turn % inputs.size()], compressed.size() - offset);
        // The piece before has been drained down to a 0 by now, so the decoder has to ask for
        // more.
        EXPECT_TRUE(decoder.needsInput());
        decoder.feed(compressed.substr(offset, size));
        offset += size;
        while (true) {
            const std::size_t room = outputs[outputTurn++ % outputs.size()];
            const std::size_t written = decoder.decode(std::span(buffer.data(), room));
            if (written == 0) {
                break;
            }
            result.output.append(buffer.data(), written);
        }
    }
    // finish comes before failed and error because it can itself turn the stream into a failed
    // one, as it does after a truncation.
    result.finished = decoder.finish();
    result.failed = decoder.failed();
    result.error = decoder.error();
    return result;
}

TEST(GzipDecoder, DecodesAStreamFedInOddPieces)
{
    const std::string body = sampleBody(3 * 1024 * 1024 + 17);
    const std::string compressed = gzipCompress(body);
    ASSERT_LT(compressed.size(), body.size());

    const Decoded decoded = decodeInPieces(compressed, {1, 7, 333, 4093, 65537}, {1, 777, 16384});
    EXPECT_TRUE(decoded.finished) << decoded.error;
    EXPECT_FALSE(decoded.failed);
    EXPECT_EQ(decoded.output.size(), body.size());
    // A plain comparison keeps gtest from printing megabytes when the bodies differ.
    EXPECT_TRUE(decoded.output == body);

    const Decoded whole = decodeInPieces(compressed, {compressed.size()}, {32 * 1024});
    EXPECT_TRUE(whole.finished) << whole.error;
    EXPECT_TRUE(whole.output == body);
}

TEST(GzipDecoder, DecodesMembersInARow)
{
    const std::string first = sampleBody(100000);
    const std::string second = "second member\n";
    const Decoded decoded =
        decodeInPieces(gzipCompress(first) + gzipCompress(second) + gzipCompress(""), {1000}, {4096});
    EXPECT_TRUE(decoded.finished) << decoded.error;
    EXPECT_TRUE(decoded.output == first + second);
}

TEST(GzipDecoder, ReportsCorruptData)
{
    const std::string body = sampleBody(200000);
    const std::string compressed = gzipCompress(body);

    std::string flipped = compressed;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
    std::string badChecksum = compressed;
    // The trailer is a CRC of four bytes and then the length in four, so size - 8 is the first CRC
    // byte and size - 4 the lowest byte of the length.
    badChecksum[badChecksum.size() - 8] = static_cast<char>(badChecksum[badChecksum.size() - 8] ^ 0x01);
    std::string badLength = compressed;
    badLength[badLength.size() - 4] = static_cast<char>(badLength[badLength.size() - 4] ^ 0x01);

    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"flipped byte in the deflate data", flipped},
        {"wrong CRC in the trailer", badChecksum},
        {"wrong length in the trailer", badLength},
        {"not gzip at all", "hello, this is plain text"},
        {"garbage after the end", compressed + "trailing garbage"},
        {"a broken second member", compressed + std::string("\x1F\x00garbage", 9)},
    };
    for (const auto& c : cases) {
        const Decoded decoded = decodeInPieces(c.input, {4096}, {8192});
        EXPECT_TRUE(decoded.failed) << c.name;
        EXPECT_FALSE(decoded.finished) << c.name;
        EXPECT_FALSE(decoded.error.empty()) << c.name;
    }
}

// A stream cut short decodes without complaint until the input is declared over.
TEST(GzipDecoder, DetectsTruncationAtFinish)
{
    const std::string compressed = gzipCompress(sampleBody(50000));
    // Cuts of 1, 4 and 8 bytes fall in the trailer, half the size falls in the deflate data, and
    // the last one leaves 5 bytes, less than a gzip header of 10.
    for (std::size_t cut :
         {std::size_t{1}, std::size_t{4}, std::size_t{8}, compressed.size() / 2, compressed.size() - 5}) {
        GzipDecoder decoder;
        decoder.feed(std::string_view(compressed).substr(0, compressed.size() - cut));
        std::vector<char> buffer(65536);
        while (decoder.decode(buffer) > 0) {
        }
        // Missing bytes could still arrive at this point, so nothing counts as wrong until finish
        // says that none will.
        EXPECT_FALSE(decoder.failed()) << "cut " << cut;
        EXPECT_FALSE(decoder.ended()) << "cut " << cut;
        EXPECT_FALSE(decoder.finish()) << "cut " << cut;
        EXPECT_TRUE(decoder.failed());
        EXPECT_FALSE(decoder.error().empty());
    }
}

// An encoded answer with no body bytes at all is an empty body, not an error.
TEST(GzipDecoder, NoInputAtAllIsAnEmptyBody)
{
    GzipDecoder decoder;
    decoder.feed("");
    std::vector<char> buffer(16);
    EXPECT_EQ(decoder.decode(buffer), 0u);
    EXPECT_TRUE(decoder.finish());
    EXPECT_FALSE(decoder.failed());
}

}  // namespace
}  // namespace bootgate::http
