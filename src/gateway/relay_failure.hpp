// The one way a relayed exchange fails once the backend is involved (a request
// refused before, such as one whose joined fields are too long, is answered
// by the relay itself).
#pragma once

#include <string_view>

namespace bootgate::server {
class ResponseWriter;
}  // namespace bootgate::server

namespace bootgate::gateway {

// Ends a relayed exchange that failed on the backend's side or in the relay
// itself: one line "http: proxy error: WHY" through the process's logger,
// then 502 with an empty body when the answer's head has not gone out, or
// the answer left unfinished when it has, so that the client sees it is cut
// off. A client that stopped reading is no failure of this kind: its answer
// is only abandoned (ResponseWriter::abort), and nothing that fails after
// that is logged.
void failRelay(server::ResponseWriter& w, std::string_view why);

}  // namespace bootgate::gateway
