/*
 * Gives a test a scratch directory that lives as long as its object, and runs an io_context on
 * several threads for a limited time.
 */
#include "support/capture_test_helpers.hpp"

#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bootgate::test {

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's in place, so the path is taken from this string
    // only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "bootgate-capture-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::writeFile(const std::string& name, std::string_view content) const
{
    const auto file = path_ / name;
    std::ofstream stream(file, std::ios::binary);
    stream.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushing here brings out a failed write while it can still be reported.
    if (!stream.flush()) {
        throw std::runtime_error("cannot write " + file.string());
    }
    return file;
}

void runWithin(boost::asio::io_context& context, int threads, std::chrono::steady_clock::duration limit)
{
    // Leaving the function joins these threads, so `context` is no longer in use by them.
    std::vector<std::jthread> helpers;
    for (int i = 1; i < threads; ++i) {
        helpers.emplace_back([&context, limit] { context.run_for(limit); });
    }
    context.run_for(limit);
}

void rethrowFailure(std::exception_ptr failure)
{
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace bootgate::test
