// Two operations side by side, the first to end deciding for both.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bootgate {

namespace detail {

template <typename T>
struct EndValue {
    using type = T;
};
template <>
struct EndValue<void> {
    using type = std::monostate;
};

}  // namespace detail

// How the first of two operations ended: with A's value, with B's value
// (std::monostate for an operation without one), or with the exception that
// escaped it.
template <typename A, typename B>
using FirstEnded =
    std::variant<typename detail::EndValue<A>::type, typename detail::EndValue<B>::type, std::exception_ptr>;

// Runs `a` and `b` side by side on the caller's executor. As soon as either
// ends, however it ends, the other is cancelled and waited for, and what the
// cancelled one returns or throws is dropped: cancelled, a coroutine ends by
// the exception Asio throws at its next wait. Asio's `||` instead waits for
// an operation that succeeds, so an exception in one would leave the whole
// waiting on the other for as long as that takes.
template <typename A, typename B>
boost::asio::awaitable<FirstEnded<A, B>> firstToEnd(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b)
{
    namespace asio = boost::asio;
    using Result = FirstEnded<A, B>;
    const auto executor = co_await asio::this_coro::executor;
    auto ended =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(a), asio::deferred),
                                                         asio::co_spawn(executor, std::move(b), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // (order, A's exception[, A's value], B's exception[, B's value])
    constexpr std::size_t bFailure = std::is_void_v<A> ? 2 : 3;
    if (std::get<0>(ended)[0] == 0) {
        if (std::get<1>(ended)) {
            co_return Result(std::in_place_index<2>, std::get<1>(ended));
        }
        if constexpr (std::is_void_v<A>) {
            co_return Result(std::in_place_index<0>);
        } else {
            co_return Result(std::in_place_index<0>, std::move(std::get<2>(ended)));
        }
    }
    if (std::get<bFailure>(ended)) {
        co_return Result(std::in_place_index<2>, std::get<bFailure>(ended));
    }
    if constexpr (std::is_void_v<B>) {
        co_return Result(std::in_place_index<1>);
    } else {
        co_return Result(std::in_place_index<1>, std::move(std::get<bFailure + 1>(ended)));
    }
}

}  // namespace bootgate
