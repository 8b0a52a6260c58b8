/*
 * Binds one transport and one set of settings to the free functions that check the backend and
 * relay to it. A visit adds a hand-over that both its calls share.
 */
#include "gateway/backend.hpp"

#include "gateway/probe.hpp"
#include "gateway/reverse_proxy.hpp"

namespace bootgate::gateway {

namespace asio = boost::asio;

Backend::Backend(client::HttpTransport& transport, BackendSettings settings)
    : transport_(transport), settings_(std::move(settings))
{
}

asio::awaitable<bool> Backend::isUp() const
{
    return checkBackend(transport_, settings_);
}

Backend::Visit::Visit(const Backend& backend) : backend_(backend), checkedConnection_(backend.transport_)
{
}

asio::awaitable<bool> Backend::Visit::isUp()
{
    // The awaitable refers to this visit's members, so the visit must outlive it.
    return checkBackend(backend_.transport_, backend_.settings_, &checkedConnection_);
}

asio::awaitable<void> Backend::Visit::relay(server::ResponseWriter& w, server::Request& r)
{
    return proxyRequest(w, r, backend_.transport_, backend_.settings_, &checkedConnection_);
}

}  // namespace bootgate::gateway
