// The one backend behind the gateway: whether it is up, and relaying to it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "client/transport.hpp"
#include "gateway/backend_settings.hpp"

namespace bootgate::server {
class ResponseWriter;
class Request;
}  // namespace bootgate::server

namespace bootgate::gateway {

// Owns where the backend is and which transport reaches it. Thread-safe; it
// and its transport outlive every visit.
class Backend {
public:
    Backend(client::HttpTransport& transport, BackendSettings settings);

    // Whether the backend's root answers 200 right now (checkBackend).
    boost::asio::awaitable<bool> isUp() const;

    // One client request's business with the backend: a check, then, if the
    // backend is up, the request relayed, on the connection that served the
    // check when it is still open. Used by one coroutine.
    class Visit {
    public:
        explicit Visit(const Backend& backend);

        boost::asio::awaitable<bool> isUp();
        // Relays the request and its answer, protocol switches included;
        // answers 502 when the backend cannot be used.
        boost::asio::awaitable<void> relay(server::ResponseWriter& w, server::Request& r);

    private:
        const Backend& backend_;
        client::ConnectionHandOver checkedConnection_;
    };

private:
    client::HttpTransport& transport_;
    const BackendSettings settings_;
};

}  // namespace bootgate::gateway
