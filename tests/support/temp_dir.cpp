/*
 * Creates a uniquely named directory under the system's temporary path, writes test files into it
 * and deletes the whole tree on destruction.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace bootgate::test {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "bootgate-capture-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real name only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::writeFile(const std::string& name, std::string_view content) const
{
    const auto file = path_ / name;
    std::ofstream stream(file, std::ios::binary);
    stream.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushing brings out a write error while it can still be reported; a failed open ends up here
    // as well.
    if (!stream.flush()) {
        throw std::runtime_error("cannot write " + file.string());
    }
    return file;
}

}  // namespace bootgate::test
