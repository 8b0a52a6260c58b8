#include "server/hang_up_watch.hpp"

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/loop_check.hpp"
#include "runtime/nothrow_awaitable.hpp"
#include "runtime/receive_now.hpp"

namespace bootgate::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t readAheadPiece = 4096;

enum class ReadAhead {
    nothing,  // the readiness was stale: nothing to read, no end
    bytes,    // bytes of a next request, kept; room for more
    full,     // the buffer holds readAheadLimit bytes
    ended,    // the client closed, shut down its sending side, or the connection failed
};

// What the socket holds now, confirmed by a read that never waits.
ReadAhead readAhead(InboundConnection& connection)
{
    auto& buffer = connection.buffer;
    if (buffer.size() >= readAheadLimit) {
        return ReadAhead::full;
    }
    const auto received =
        receiveNow(connection.socket, buffer.prepare(std::min(readAheadPiece, readAheadLimit - buffer.size())));
    switch (received.state) {
    case ReceiveState::bytes:
        buffer.commit(received.size);
        return buffer.size() >= readAheadLimit ? ReadAhead::full : ReadAhead::bytes;
    case ReceiveState::nothing: return ReadAhead::nothing;
    case ReceiveState::ended: return ReadAhead::ended;
    }
    return ReadAhead::ended;
}

}  // namespace

// Shared with the pending wait's handler, which may run after the watch has ended.
struct HangUpWatch::State {
    State(InboundConnection& connection, std::function<void()> onHangUp)
        : connection(connection), onHangUp(std::move(onHangUp))
    {
    }

    InboundConnection& connection;
    std::function<void()> onHangUp;
    asio::cancellation_signal stop;
    bool ended = false;
    bool hungUp = false;

    static void arm(const std::shared_ptr<State>& state)
    {
        auto& socket = state->connection.socket;
        assertOnOwnLoop(socket, "a hang-up watch");
        socket.async_wait(tcp::socket::wait_read,
                          asio::bind_cancellation_slot(state->stop.slot(), [state](error_code ec) {
                              if (state->ended || ec == asio::error::operation_aborted) {
                                  return;
                              }
                              switch (ec ? ReadAhead::ended : readAhead(state->connection)) {
                              case ReadAhead::nothing:
                              case ReadAhead::bytes: arm(state); break;
                              case ReadAhead::full: break;  // held back by its own socket from now on
                              case ReadAhead::ended:
                                  state->hungUp = true;
                                  state->onHangUp();
                                  break;
                              }
                          }));
    }
};

HangUpWatch::HangUpWatch(InboundConnection& connection, std::function<void()> onHangUp)
    : state_(std::make_shared<State>(connection, std::move(onHangUp)))
{
    if (connection.buffer.size() < readAheadLimit) {
        State::arm(state_);
    }
}

HangUpWatch::~HangUpWatch()
{
    state_->ended = true;
    state_->stop.emit(asio::cancellation_type::all);
}

bool HangUpWatch::hungUp() const
{
    return state_->hungUp;
}

asio::awaitable<void> waitForHangUp(InboundConnection& connection)
{
    asio::steady_timer hungUp(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    const HangUpWatch watch(connection, [&hungUp] { hungUp.cancel(); });
    co_await hungUp.async_wait(nothrowAwaitable);
}

}  // namespace bootgate::server
