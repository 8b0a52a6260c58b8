// Dates in the form HTTP puts in its Date header.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace bootgate::http {

// The IMF-fixdate form, e.g. "Tue, 15 Dec 2026 16:37:04 GMT" (always 29 characters).
std::string httpDate(std::chrono::system_clock::time_point when);

// The current time in the same form, formatted at most once per second per thread.
// The view stays valid until a later call on the same thread.
std::string_view currentHttpDate();

}  // namespace bootgate::http
