// The characters of an RFC 9110 token (tchar).
#pragma once

namespace bootgate::http {

inline bool isTokenChar(unsigned char c)
{
    // Setting bit 0x20 folds upper case onto lower, so 'A' (0x41) is tested as 'a' (0x61); bytes
    // from 0x80 up keep their high bit and never match.
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) {
        return true;
    }
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
    }
}

}  // namespace bootgate::http
