/*
 * Writes the answers that need no route handler. A refused request gets a complete response sent
 * straight to the socket, without a ResponseWriter, so it works even when no head could be parsed.
 * A redirect only fills in the writer it is given, and the caller must still finish that answer.
 */
#include "server/error_answers.hpp"

#include <string_view>

#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include "http/checked_field.hpp"
#include "http/http_date.hpp"
#include "runtime/nothrow_awaitable.hpp"
#include "server/request.hpp"
#include "server/response_writer.hpp"

namespace bootgate::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// The redirect's location carries the client's own path and query, and it lands inside a quoted
// href attribute, so quotes are replaced as well as angle brackets.
std::string htmlEscape(std::string_view text)
{
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '&': escaped += "&amp;"; break;
        case '"': escaped += "&#34;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

}  // namespace

asio::awaitable<void> writeErrorAndClose(InboundConnection& connection, unsigned status)
{
    // Doubles as the rest of the status line and as the body: 400 gives "400 Bad Request" and a
    // Content-Length of 15.
    std::string body =
        std::to_string(status) + ' ' + std::string(beast::http::obsolete_reason(beast::http::int_to_status(status)));
    std::string answer =
        "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ";
    answer += http::currentHttpDate();
    answer += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await asio::async_write(connection.socket, asio::buffer(answer), nothrowAwaitable);
}

asio::awaitable<void> redirectToCleanPath(ResponseWriter& writer, const Request& request, std::string location)
{
    // The header takes the location as it is; only the copy in the HTML is escaped.
    if (!http::setField(writer.header(), beast::http::field::location, location)) {
        writer.setStatus(414);
        co_return;
    }
    writer.setStatus(301);
    if (request.method() == beast::http::verb::get || request.method() == beast::http::verb::head) {
        writer.header().set(beast::http::field::content_type, "text/html; charset=utf-8");
        co_await writer.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
    }
}

}  // namespace bootgate::server
