// The page browsers get while the backend is not up yet.
#pragma once

#include <string>

namespace bootgate {

// Builds the waiting page. Its title tells a normal start ("程序启动中") from a
// first-time initialisation ("程序初始化中", with a hint on how long that takes),
// chosen on each call by whether the file at diskImagePath can be stat'ed
// (symbolic links followed). The page's script fetches the script output every
// outputRefreshMs and checks the backend every backendCheckMs milliseconds.
std::string initHTMLPage(const std::string& diskImagePath, int outputRefreshMs, int backendCheckMs);

}  // namespace bootgate
