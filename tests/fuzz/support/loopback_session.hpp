// Runs the server's connection loop against bytes held in memory, for the
// fuzz targets that drive the whole server.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/connection_loop.hpp"
#include "server/router.hpp"

namespace bootgate::fuzz {

// Limits small enough for short inputs to reach them.
inline constexpr server::ServerSettings fuzzSettings{.maxRequestHeadBytes = 1024, .maxDiscardedBodyBytes = 2048};

// A router whose handlers read the request body in different ways and answer
// with what they read:
//   /flush    commits the answer first, then echoes the body as it arrives;
//   /partial  reads a few bytes only, leaving the rest to the server;
//   /throw    reads the body, then fails;
//   others    read the whole body and echo it.
// Body reads take `readSizes` bytes in turn, so that reads end in every
// place of the framing.
std::shared_ptr<const server::Router> echoRouter(std::vector<std::size_t> readSizes = {4096});

struct Exchange {
    std::string received;  // everything the server sent
    bool clean = false;    // the server closed without a reset or a time-out
};

// Sends `clientBytes` over a loopback TCP connection served by
// serveConnection, half-closes, and reads until the server closes. Runs one
// io_context on the calling thread; aborts when the connection outlives a
// few seconds, as the server never waits on a half-closed client.
Exchange serveFromMemory(std::string_view clientBytes, std::shared_ptr<const server::Router> router,
                         server::ServerSettings settings = fuzzSettings);

struct Answer {
    unsigned status = 0;
    std::string body;
    bool complete = true;  // false for a last answer cut short
};

// Splits what the server sent into answers with Beast's parser; aborts when
// the bytes are not a series of well-formed answers (only the last may be cut
// short, by a connection closed early). The bytes must not answer a HEAD
// request, whose answer has no body to read.
std::vector<Answer> parseAnswers(std::string_view bytes);

}  // namespace bootgate::fuzz
