#include "client/connection_attempts.hpp"

namespace bootgate::client {

ConnectionAttempts::ConnectionAttempts(HttpTransport& transport, std::string_view host, std::string_view port,
                                       Clock::time_point deadline, ConnectionHandOver* handOver)
    : transport_(transport), host_(host), port_(port), deadline_(deadline), handOver_(handOver)
{
}

boost::asio::awaitable<std::optional<BackendConnection>> ConnectionAttempts::next(boost::system::error_code& ec)
{
    ec = {};
    if (stage_ == Stage::done) co_return std::nullopt;
    // Each awaited connection goes into a plain local: g++ 12 destroys a
    // class-type result of co_await wrongly inside a conditional expression
    // or a call's arguments, in optimised builds.
    if (stage_ == Stage::first) {
        BackendConnection connection = co_await transport_.connect(host_, port_, ec, deadline_, handOver_);
        stage_ = connection.reused ? Stage::afterReused : Stage::done;
        if (ec) co_return std::nullopt;
        co_return std::optional<BackendConnection>(std::move(connection));
    }
    stage_ = Stage::done;
    BackendConnection connection = co_await transport_.connectNew(host_, port_, ec, deadline_);
    if (ec) co_return std::nullopt;
    co_return std::optional<BackendConnection>(std::move(connection));
}

}  // namespace bootgate::client
