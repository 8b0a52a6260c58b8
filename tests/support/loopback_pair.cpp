/*
 * Makes both ends of each connection in one thread: the system completes a loopback connect from
 * the listening socket's backlog, so a blocking connect can return before accept is called, and
 * `loop` need not be running.
 */
#include "support/loopback_pair.hpp"

namespace bootgate::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

tcp::endpoint loopbackAnyPort()
{
    return {asio::ip::address_v4::loopback(), 0};
}

// The accepted end of `listener`'s next connection, on `loop`, with its peer's address.
server::InboundConnection acceptOn(tcp::acceptor& listener, asio::io_context& loop)
{
    // The socket gets `loop`'s executor, not the listener's, so its asynchronous work completes on
    // `loop`.
    tcp::socket socket = listener.accept(loop.get_executor());
    // Asked before the move below, which leaves `socket` without its connection.
    const tcp::endpoint remote = socket.remote_endpoint();
    return {std::move(socket), remote, {}};
}

}  // namespace

LoopbackPair::LoopbackPair(asio::io_context& loop) : ours(loop), peer(peerContext)
{
    tcp::acceptor acceptor(peerContext, loopbackAnyPort());
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
}

// Relies on the members' declaration order: the client has to connect before acceptOn runs, or the
// blocking accept would wait for good.
ServedClient::ServedClient(asio::io_context& loop)
    : listener(listenerContext, loopbackAnyPort()),
      client(listener.local_endpoint().port()),
      connection(acceptOn(listener, loop))
{
}

}  // namespace bootgate::test
