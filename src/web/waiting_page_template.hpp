#pragma once

#include <string_view>

namespace bootgate::web {

// The waiting page's markup, embedded from waiting_page.html. Its slots are
// {{title}} (twice), {{note}}, {{outputRefreshMs}} and {{backendCheckMs}}.
extern const std::string_view waitingPageTemplate;

}  // namespace bootgate::web
