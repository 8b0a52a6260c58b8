/*
 * Builds the home page from a fixed head, one paragraph that depends on the request and a fixed
 * tail, and supplies the plain text that is served compressed. The script in the tail uses the
 * other endpoints from the browser: it opens a WebSocket at /ws, subscribes to /events and fetches
 * /gzip, so these paths must match the ones the session code answers. The forwarded address is the
 * one part of the page that comes from outside, and it is escaped on its way in.
 */
#include "page.hpp"

namespace demo {

namespace {

// Stops inside the open body element: the paragraph from homePage() and then pageTail must follow
// to complete the document.
constexpr std::string_view pageHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<title>Quillmere</title>
<style>
body { font-family: sans-serif; background: #f5f7fa; color: #333; max-width: 700px; margin: 40px auto; }
section { background: #fff; border-radius: 8px; padding: 12px 16px; margin-bottom: 16px; }
#clock { font-family: monospace; font-size: 20px; }
pre { background: #222; color: #b9f; padding: 8px; border-radius: 8px; white-space: pre-wrap; }
</style>
</head>
<body>
<h1>Welcome to Quillmere</h1>
)";

// The script takes the WebSocket scheme and host from the page's own location, so a page loaded
// over https connects with wss to the same host and port.
constexpr std::string_view pageTail = R"(<section>
<h2>WebSocket echo</h2>
<form id="echo-form"><input id="echo-input" size="40" autocomplete="off"> <button>Send</button></form>
<ul id="echo-log"></ul>
</section>
<section>
<h2>Server clock (server-sent events)</h2>
<div id="clock">waiting for the first event</div>
</section>
<section>
<h2>A gzip-compressed answer</h2>
<p><a href="/gzip">/gzip</a> answers with <code>Content-Encoding: gzip</code>:</p>
<pre id="gzip"></pre>
</section>
<script>
const log = document.getElementById("echo-log");
function note(text) {
  const item = document.createElement("li");
  item.textContent = text;
  log.appendChild(item);
}
const socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws");
socket.onopen = () => note("connected");
socket.onmessage = (event) => note("echo: " + event.data);
socket.onclose = () => note("closed");
document.getElementById("echo-form").onsubmit = (event) => {
  event.preventDefault();
  const input = document.getElementById("echo-input");
  socket.send(input.value);
  input.value = "";
};
new EventSource("/events").onmessage = (event) => {
  document.getElementById("clock").textContent = event.data;
};
fetch("/gzip").then((response) => response.text()).then((text) => {
  document.getElementById("gzip").textContent = text;
});
</script>
</body>
</html>
)";

// Works in a single pass, so the ampersands it writes are not escaped again: a<b&c becomes
// a&lt;b&amp;c.
std::string escapeHtml(std::string_view text)
{
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '&': escaped += "&amp;"; break;
        case '"': escaped += "&quot;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

}  // namespace

std::string homePage(std::string_view forwardedFor)
{
    std::string page(pageHead);
    if (forwardedFor.empty()) {
        page += "<p id=\"via\">You reached the backend directly, not through the gateway.</p>\n";
    } else {
        page +=
            "<p id=\"via\">You reached this page through the gateway (X-Forwarded-For: " + escapeHtml(forwardedFor) +
            ").</p>\n";
    }
    page += pageTail;
    return page;
}

// The view refers to a string literal and so stays valid for the whole run.
std::string_view compressedText()
{
    return "This text left the backend gzip-compressed.\n"
           "A client that sent no Accept-Encoding gets it decoded by the gateway;\n"
           "a browser, which accepts gzip, gets it compressed and decodes it itself.\n";
}

}  // namespace demo
