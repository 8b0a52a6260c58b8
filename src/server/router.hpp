#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace bootgate::server {

class ResponseWriter;
class Request;

// Every handler has this shape: it writes the answer to the request.
using RouteHandler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

// Exact-path routes, and one catch-all route for every other path. A route
// matches on the path alone, for every method; exact routes win whatever the
// order of registration.
class Router {
public:
    void handle(std::string_view path, RouteHandler handler)
    {
        exact_.emplace_back(std::string(path), std::move(handler));
    }
    void handleOthers(RouteHandler handler) { fallback_ = std::move(handler); }

    const RouteHandler* find(std::string_view path) const
    {
        for (const auto& [routePath, handler] : exact_) {
            if (routePath == path) {
                return &handler;
            }
        }
        return fallback_ ? &fallback_ : nullptr;
    }

private:
    std::vector<std::pair<std::string, RouteHandler>> exact_;
    RouteHandler fallback_;
};

}  // namespace bootgate::server
