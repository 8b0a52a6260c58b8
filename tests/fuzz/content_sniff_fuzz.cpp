// Content sniffing: always some type, decided by the first 512 bytes alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/content_sniff.hpp"

namespace {

void require(bool condition, const char* what)
{
    if (condition) {
        return;
    }
    std::fprintf(stderr, "sniffContentType: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    using bootgate::http::sniffLength;
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    const std::string_view type = bootgate::http::sniffContentType(data);

    require(!type.empty(), "empty type");
    const std::size_t slash = type.find('/');
    require(slash != std::string_view::npos && slash > 0 && slash + 1 < type.size(), "not a media type");
    for (unsigned char c : type) {
        require(c >= 0x20 && c < 0x7f, "type is not printable ASCII");
    }

    const std::string_view head = data.substr(0, sniffLength);
    require(bootgate::http::sniffContentType(head) == type, "bytes past the first 512 matter");
    // Whatever follows the first 512 bytes, and however much: same answer.
    if (data.size() >= sniffLength) {
        std::string longer(head);
        longer.append(data.substr(sniffLength));
        longer.append(std::string(sniffLength, '\0'));
        longer.append(data.substr(0, 64));
        require(bootgate::http::sniffContentType(longer) == type, "bytes past the first 512 matter");
    }
    // Plain text is the answer for data without a signature only when no byte
    // in it marks binary data (a UTF-8 byte order mark settles it at once).
    if (type == "text/plain; charset=utf-8" && !head.starts_with("\xEF\xBB\xBF")) {
        for (unsigned char c : head) {
            require(!(c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)),
                    "binary data labelled as text");
        }
    }
    return 0;
}
