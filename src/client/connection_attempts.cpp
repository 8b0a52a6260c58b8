#include "client/connection_attempts.hpp"

namespace bootgate::client {

ConnectionAttempts::ConnectionAttempts(HttpTransport& transport, std::string_view host, std::string_view port,
                                       Reuse reuse, Clock::time_point deadline, ConnectionHandOver* handOver)
    : transport_(transport),
      host_(host),
      port_(port),
      deadline_(deadline),
      handOver_(handOver),
      stage_(reuse == Reuse::allowed ? Stage::first : Stage::afterReused)
{
}

boost::asio::awaitable<std::tuple<boost::system::error_code, std::optional<OutboundConnection>>>
ConnectionAttempts::next()
{
    using Result = std::tuple<boost::system::error_code, std::optional<OutboundConnection>>;
    if (stage_ == Stage::done) {
        co_return Result{};
    }
    // Each awaited connection goes into a plain local: g++ 12 destroys a
    // class-type result of co_await wrongly inside a conditional expression
    // or a call's arguments, in optimised builds.
    if (stage_ == Stage::first) {
        auto [ec, connection] = co_await transport_.connect(host_, port_, deadline_, handOver_);
        stage_ = connection.reused ? Stage::afterReused : Stage::done;
        if (ec) {
            co_return Result{ec, std::nullopt};
        }
        co_return Result{ec, std::move(connection)};
    }
    stage_ = Stage::done;
    auto [ec, connection] = co_await transport_.connectNew(host_, port_, deadline_);
    if (ec) {
        co_return Result{ec, std::nullopt};
    }
    co_return Result{ec, std::move(connection)};
}

}  // namespace bootgate::client
