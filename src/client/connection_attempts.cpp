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
    std::optional<BackendConnection> connection;
    switch (stage_) {
    case Stage::first:
        connection.emplace(co_await transport_.connect(host_, port_, ec, deadline_, handOver_));
        stage_ = connection->reused ? Stage::afterReused : Stage::done;
        break;
    case Stage::afterReused:
        connection.emplace(co_await transport_.connectNew(host_, port_, ec, deadline_));
        stage_ = Stage::done;
        break;
    case Stage::done: co_return std::nullopt;
    }
    if (ec) co_return std::nullopt;
    co_return connection;
}

}  // namespace bootgate::client
