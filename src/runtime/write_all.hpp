// Writing a whole buffer to a descriptor that blocks (standard output or error).
#pragma once

#include <string_view>

namespace bootgate {

// Writes all of `bytes`, going on after a signal interrupted a write; gives
// up silently on any other error (a closed terminal, a full disk).
void writeAll(int fd, std::string_view bytes);

}  // namespace bootgate
