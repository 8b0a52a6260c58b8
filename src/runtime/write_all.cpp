/*
 * Repeats write until no bytes are left, since one call may take only part: of 10 bytes with 4
 * taken, the next starts at the fifth.
 */
#include "runtime/write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace bootgate {

void writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace bootgate
