// Waiting for a child process to end without blocking a thread.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

namespace bootgate::capture {

// Resumes once the child has ended and has been reaped; its status is dropped.
boost::asio::awaitable<void> waitForExit(pid_t pid);

}  // namespace bootgate::capture
