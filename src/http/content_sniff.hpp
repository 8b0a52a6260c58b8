// Labels a body that came without a Content-Type from its first bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace bootgate::http {

// How many leading bytes of a body the sniffer looks at.
inline constexpr std::size_t sniffLength = 512;

// The media type of data, judged by the signatures browsers use to sniff an
// unlabelled resource; text types carry a charset. Looks at the first
// sniffLength bytes only. The result is a static string.
std::string_view sniffContentType(std::string_view data);

}  // namespace bootgate::http
