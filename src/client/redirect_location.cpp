#include "client/redirect_location.hpp"

#include <algorithm>
#include <string>

#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/alpha_chars.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace bootgate::client {
namespace {

namespace urls = boost::urls;
namespace grammar = urls::grammar;

constexpr auto pathChars = urls::pchars + '/';
constexpr auto queryChars = urls::pchars + '/' + '?';

bool isControlOrSpace(char c)
{
    return static_cast<unsigned char>(c) <= 0x20;
}

std::string lowerCase(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return grammar::to_lower(c); });
    return lower;
}

// Without surrounding controls and spaces, without any tab or line break, and without the fragment.
std::string withoutNoise(std::string_view text)
{
    while (!text.empty() && isControlOrSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isControlOrSpace(text.back())) {
        text.remove_suffix(1);
    }
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        if (c == '#') {
            break;
        }
        if (c != '\t' && c != '\n' && c != '\r') {
            kept += c;
        }
    }
    return kept;
}

// The scheme in lower case when `text` starts with one and its colon.
std::optional<std::string> schemeOf(std::string_view text)
{
    if (text.empty() || !grammar::alpha_chars(text.front())) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') {
            return lowerCase(text.substr(0, i));
        }
        if (!grammar::alnum_chars(c) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool isSpecial(std::string_view scheme)
{
    return scheme == "http" || scheme == "https";
}

// Appends `text`, keeping the characters in `allowed` and escapes that are already there and
// percent-encoding every other byte. urls::encode would encode the '%' of those escapes as well.
template <typename CharSet>
void appendEscaped(std::string& out, std::string_view text, const CharSet& allowed)
{
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool startsEscape =
            c == '%' && i + 2 < text.size() && grammar::hexdig_chars(text[i + 1]) && grammar::hexdig_chars(text[i + 2]);
        if (startsEscape || (c != '%' && allowed(c))) {
            out += c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += hexDigits[byte >> 4];
        out += hexDigits[byte & 0xf];
    }
}

// `text` (no fragment) as a strict reference, for a URL whose scheme is http or https.
std::string strictReference(std::string text, const std::optional<std::string>& scheme, std::string_view baseScheme)
{
    for (char& c : text) {
        if (c == '?') {
            break;
        }
        if (c == '\\') {
            c = '/';
        }
    }
    std::string_view rest = text;
    if (scheme) {
        rest.remove_prefix(scheme->size() + 1);
    }
    const bool slashes = rest.starts_with("//");
    std::string strict;
    if (scheme && (*scheme != baseScheme || slashes)) {
        strict = *scheme + "://";
    } else if (!scheme && slashes) {
        strict = "//";
    }
    const bool hasAuthority = !strict.empty();
    if (hasAuthority) {
        rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
        const auto authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
        strict += rest.substr(0, authorityEnd);
        rest.remove_prefix(authorityEnd);
    }
    const auto queryStart = rest.find('?');
    const std::string_view path = rest.substr(0, queryStart);
    // A colon in a relative path's first segment would read as a scheme; "./" keeps it a path.
    if (!hasAuthority && !path.starts_with('/') && path.substr(0, path.find('/')).find(':') != std::string_view::npos) {
        strict += "./";
    }
    appendEscaped(strict, path, pathChars);
    if (queryStart != std::string_view::npos) {
        strict += '?';
        appendEscaped(strict, rest.substr(queryStart + 1), queryChars);
    }
    return strict;
}

}  // namespace

std::optional<urls::url> resolveRedirectLocation(urls::url_view base, std::string_view location)
{
    std::string text = withoutNoise(location);
    const auto scheme = schemeOf(text);
    const std::string baseScheme = lowerCase(base.scheme());
    if (isSpecial(scheme ? *scheme : baseScheme)) {
        text = strictReference(std::move(text), scheme, baseScheme);
    }
    const auto reference = urls::parse_uri_reference(text);
    if (!reference) {
        return std::nullopt;
    }
    urls::url resolved;
    if (!urls::resolve(base, *reference, resolved)) {
        return std::nullopt;
    }
    resolved.remove_fragment();  // resolve keeps the base's when the reference has none
    return resolved;
}

}  // namespace bootgate::client
