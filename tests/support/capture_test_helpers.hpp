// Helpers for the capture subsystem's tests: scratch files and a bounded run
// of an io_context.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <exception>
#include <string_view>

namespace bootgate::test {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path writeFile(const std::string& name, std::string_view content) const;

private:
    std::filesystem::path path_;
};

// Runs `context` on `threads` threads, the calling one included, until it runs
// out of work or `limit` has passed.
void runWithin(boost::asio::io_context& context, int threads, std::chrono::steady_clock::duration limit);

// For co_spawn: lets a coroutine's exception escape from the io_context's run.
void rethrowFailure(std::exception_ptr failure);

}  // namespace bootgate::test
