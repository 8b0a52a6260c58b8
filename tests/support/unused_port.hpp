#pragma once

#include <string>

namespace bootgate::test {

// A loopback port where nothing listens: one the system just handed out and
// took back.
std::string unusedPort();

}  // namespace bootgate::test
