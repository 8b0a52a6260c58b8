/*
 * Writes a size in lowercase hexadecimal with CRLF after it: 255 becomes "ff\r\n".
 */
#include "http/chunk_header.hpp"

#include <charconv>

namespace bootgate::http {

std::string chunkHeader(std::size_t size)
{
    // A 64-bit size needs at most 16 hexadecimal digits, so to_chars has room.
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, size, 16).ptr;
    std::string header(digits, end);
    header += "\r\n";
    return header;
}

}  // namespace bootgate::http
