// The completion token of every awaited I/O operation: an expected failure
// comes back as a value, never as an exception,
//     auto [ec, n] = co_await socket.async_read_some(buffer, nothrowAwaitable);
// so that errors travel one way. Cancellation by an enclosing firstToEnd
// still ends a coroutine at its next wait (see first_to_end.hpp).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bootgate {

inline constexpr auto nothrowAwaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace bootgate
