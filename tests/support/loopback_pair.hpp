// Connections on loopback whose one end the code under test holds on its loop, and whose other
// end the test's own thread uses, blocking.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/inbound_connection.hpp"
#include "support/raw_client.hpp"

namespace bootgate::test {

// A connected pair: `ours` on `loop`, `peer` on a context of its own, for blocking calls.
struct LoopbackPair {
    explicit LoopbackPair(boost::asio::io_context& loop);

    boost::asio::io_context peerContext;
    boost::asio::ip::tcp::socket ours;
    boost::asio::ip::tcp::socket peer;
};

// A client's connection as the server holds it, on `loop`, and the client at its other end.
struct ServedClient {
    explicit ServedClient(boost::asio::io_context& loop);

    boost::asio::io_context listenerContext;
    boost::asio::ip::tcp::acceptor listener;
    RawClient client;
    server::InboundConnection connection;  // used on `loop` only
};

}  // namespace bootgate::test
