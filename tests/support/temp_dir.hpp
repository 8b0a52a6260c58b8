// A scratch folder for a test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace bootgate::test {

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

}  // namespace bootgate::test
