// A body written from the bulk lane (ResponseWriter::writeGatheredOn): while the lane is held up,
// the answer's head has gone out and every other request, on every serving loop, is answered;
// once the lane runs, the body arrives whole and the connection is back on its own loop for the
// client's next request.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/request.hpp"
#include "server/response_writer.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace bootgate::server {
namespace {

namespace asio = boost::asio;

TEST(BulkLane, HoldsUpNothingButTheBodyItWrites)
{
    std::string body(256 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    std::vector<asio::const_buffer> pieces;
    for (std::size_t at = 0; at < body.size(); at += 64 * 1024) {
        pieces.push_back(asio::buffer(std::string_view(body).substr(at, 64 * 1024)));
    }
    test::TestServer server;
    auto router = std::make_shared<Router>();
    router->handle("/bulk", [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        co_await w.writeGatheredOn(server.bulkLane(), pieces);
    });
    router->handleOthers([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        co_await w.write("path=" + std::string(r.path()));
    });
    server.serve(router);
    test::HeldLoop heldLane(server.bulkLane());

    test::RawClient reader(server.port());
    reader.send("GET /bulk HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(reader.readHead());  // chunked
    for (int i = 0; i < 4; ++i) {    // fresh connections, so both serving loops answer
        EXPECT_EQ(test::roundTrip(server.port(), "GET /other HTTP/1.1\r\nHost: x\r\n\r\n").body(), "path=/other");
    }
    EXPECT_EQ(reader.unread(), 0u) << "a body byte came while the lane was held";

    heldLane.release();
    EXPECT_TRUE(reader.readBody() == body);
    reader.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(reader.read().body(), "path=/next");
}

}  // namespace
}  // namespace bootgate::server
