/*
 * Points a descriptor at a temporary file and keeps a duplicate of the old target, which the
 * destructor puts back before it deletes the file.
 */
#include "support/fd_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bootgate::test {

FdCapture::FdCapture(int fd) : fd_(fd)
{
    char name[] = "/tmp/bootgate_captureXXXXXX";
    const int file = ::mkstemp(name);
    if (file < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    path_ = name;
    ::close(file);
    // O_APPEND sends each write to the file's end. The copy dup2 makes does not inherit O_CLOEXEC,
    // so child processes keep the captured stream.
    const int appending = ::open(name, O_WRONLY | O_APPEND | O_CLOEXEC);
    saved_ = ::dup(fd_);
    ::dup2(appending, fd_);
    ::close(appending);
}

FdCapture::~FdCapture()
{
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::unlink(path_.c_str());
}

std::string FdCapture::text() const
{
    // A separate open has its own offset, so reading does not disturb the capture.
    std::ifstream file(path_, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

}  // namespace bootgate::test
