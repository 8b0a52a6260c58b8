#pragma once

#include <string>

namespace bootgate::test {

// Sends a standard stream (STDOUT_FILENO or STDERR_FILENO) to a temporary
// file for the lifetime of the object.
class FdCapture {
public:
    explicit FdCapture(int fd);
    ~FdCapture();
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    // Everything written so far.
    std::string text() const;

private:
    int fd_;
    int saved_;
    std::string path_;
};

}  // namespace bootgate::test
