// A client's socket lent to another thread for one operation and given back to its own loop.
//
// A socket lives on its connection's loop. To run one operation on it elsewhere (a bulk write at
// a lower priority), the socket is detached from its loop, travels as a `DetachedSocket` (a
// move-only owner of the descriptor, which closes it if it is dropped on the way, so no path
// closes it by hand), is attached on the borrowing executor for the operation, detached again, and
// attached back on its own loop. The lender awaits the loan meanwhile and starts nothing else on
// the socket, so one thread uses it at a time.
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bootgate::server {

class DetachedSocket {
public:
    // Takes `socket`'s descriptor off its loop; `socket` is left closed. No operation may be
    // pending on it. Empty, with `ec` set, when that fails (the socket is then closed).
    static DetachedSocket detach(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec);

    DetachedSocket() = default;  // empty: holds no descriptor
    DetachedSocket(DetachedSocket&& other) noexcept
        : descriptor_(std::exchange(other.descriptor_, -1)), protocol_(other.protocol_)
    {
    }
    DetachedSocket& operator=(DetachedSocket&&) = delete;
    ~DetachedSocket();

    bool empty() const { return descriptor_ < 0; }

    // Gives the descriptor to `socket` (closed before), registered with its executor's loop. On
    // failure, or when empty, `ec` is set (the descriptor is closed with this object).
    void attachTo(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec) &&;

private:
    DetachedSocket(int descriptor, boost::asio::ip::tcp protocol) : descriptor_(descriptor), protocol_(protocol) {}

    int descriptor_ = -1;
    boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
};

// Runs `operation(socket&)` (an awaitable of error_code) on `socket` from a thread of `executor`,
// then gives the socket back. The result is the operation's error, or the loan's own; when the
// socket could not come back, `socket` is left closed.
template <typename Operation>
boost::asio::awaitable<boost::system::error_code> lendSocket(boost::asio::ip::tcp::socket& socket,
                                                             const boost::asio::any_io_executor& executor,
                                                             Operation operation)
{
    using boost::system::error_code;
    error_code ec;
    auto detached = DetachedSocket::detach(socket, ec);
    if (detached.empty()) {
        co_return ec;
    }
    // On the borrowing thread: attached there for the operation, detached again for the way back.
    auto borrowed = [](DetachedSocket lent,
                       Operation operation) -> boost::asio::awaitable<std::pair<error_code, DetachedSocket>> {
        boost::asio::ip::tcp::socket there(co_await boost::asio::this_coro::executor);
        error_code ec;
        std::move(lent).attachTo(there, ec);
        if (ec) {
            co_return std::pair{ec, DetachedSocket()};
        }
        const error_code failed = co_await operation(there);
        auto back = DetachedSocket::detach(there, ec);
        co_return std::pair{failed ? failed : ec, std::move(back)};
    };
    auto [escaped, result] =
        co_await boost::asio::co_spawn(executor, borrowed(std::move(detached), std::move(operation)),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    if (escaped) {
        co_return boost::asio::error::fault;  // the socket went with the escaped exception's frame
    }
    auto [failed, back] = std::move(result);
    if (back.empty()) {
        co_return failed;
    }
    std::move(back).attachTo(socket, ec);
    co_return failed ? failed : ec;
}

}  // namespace bootgate::server
