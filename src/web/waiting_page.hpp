// The page browsers get while the backend is not up yet.
#pragma once

#include <string>
#include <string_view>

namespace bootgate::web {

struct WaitingPageSettings {
    std::string diskImagePath;
    int outputRefreshMs = 10000;
    int backendCheckMs = 15000;
};

// The page in the form for a disk image that exists or not.
std::string renderWaitingPage(bool diskImageExists, int outputRefreshMs, int backendCheckMs);

// The waiting page. Its title tells a normal start ("程序启动中") from a
// first-time initialisation ("程序初始化中", with a hint on how long that
// takes), chosen on each call by whether the file at diskImagePath can be
// stat'ed (symbolic links followed). The page's script fetches the script
// output every outputRefreshMs and checks the backend every backendCheckMs
// milliseconds. Both forms are built once and shared by every request.
class WaitingPage {
public:
    explicit WaitingPage(WaitingPageSettings settings);

    // The page for this moment: one of the two forms built at construction,
    // picked by a stat of the disk image; nothing is built per call. The
    // name is the page's established entry point, kept for its callers.
    std::string_view initHTMLPage() const;

private:
    const std::string diskImagePath_;
    const std::string starting_;
    const std::string initialising_;
};

}  // namespace bootgate::web
