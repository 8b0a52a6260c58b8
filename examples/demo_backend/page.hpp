#pragma once

#include <string>
#include <string_view>

namespace demo {

// The home page. forwardedFor is the request's X-Forwarded-For header, which
// the gateway adds to every request it relays; empty when there is none.
std::string homePage(std::string_view forwardedFor);

// The text that /gzip sends compressed.
std::string_view compressedText();

}  // namespace demo
