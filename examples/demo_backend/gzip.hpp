#pragma once

#include <string>
#include <string_view>

namespace demo {

// The text as one gzip member, as a server sends it with "Content-Encoding: gzip".
std::string gzipCompress(std::string_view text);

}  // namespace demo
