// Redirect locations: whatever a backend sends, a URL that is read is a strict
// one, with nothing a request line cannot carry; and an http(s) URL, the only
// kind the probe follows, reads the same again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>

#include "client/redirect_location.hpp"

namespace {

void require(bool condition, const char* what, std::string_view input)
{
    if (condition) {
        return;
    }
    std::fprintf(stderr, "resolveRedirectLocation: %s (input of %zu bytes)\n", what, input.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    static const boost::urls::url base = *boost::urls::parse_uri("http://127.0.0.1:8123/dir/page?x=1");
    const std::string_view input(reinterpret_cast<const char*>(bytes), size);
    const auto url = bootgate::client::resolveRedirectLocation(base, input);
    if (!url) {
        return 0;
    }

    const std::string_view text = url->buffer();
    for (const unsigned char c : text) {
        require(c > 0x20 && c < 0x7f, "a byte a request line cannot carry", input);
    }
    require(!url->has_fragment(), "kept a fragment", input);
    require(url->has_scheme(), "not absolute", input);
    require(boost::urls::parse_uri(text).has_value(), "not a strict URL", input);
    // Other schemes may have no authority, and Boost.URL then rewrites a path
    // that starts with "//" again on every reading.
    const auto scheme = url->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
        return 0;
    }
    const auto again = bootgate::client::resolveRedirectLocation(base, text);
    require(again && again->buffer() == text, "reading it again changes it", input);
    return 0;
}
