// Reading a redirect's Location as browsers read it.
#pragma once

#include <optional>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace bootgate::client {

// The URL that `location` leads to from `base`. Backends send what browsers accept rather than
// what RFC 3986 allows, so the text is first made strict the way the WHATWG URL rules read it:
// surrounding spaces and controls and any tab or line break go; for http and https a backslash in
// the authority or path is a slash and any run of slashes before the host counts as two; a scheme
// equal to the base's with no "//" after it leaves a relative reference; in the path and query,
// every byte that RFC 3986 does not allow there (space, bytes from 0x80, a '%' that starts no
// escape, ...) is percent-encoded. The fragment is dropped: it never reaches a server. Empty when
// the result is still no URL (a broken authority, say).
std::optional<boost::urls::url> resolveRedirectLocation(boost::urls::url_view base, std::string_view location);

}  // namespace bootgate::client
