// Waiting for a child process to end without blocking a thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

namespace bootgate {

// Resumes once the child has ended and has been reaped; its status is dropped.
boost::asio::awaitable<void> waitForExit(pid_t pid);

}  // namespace bootgate
