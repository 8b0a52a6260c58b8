#include "capture/script_runner.hpp"

#include "capture/child_exit.hpp"
#include "capture/line_splitter.hpp"
#include "capture/script_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <tuple>

namespace bootgate {

namespace {

using asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t readChunkBytes = 64 * 1024;

enum class StdoutEnd { endOfStream, lineTooLong, readError };

asio::awaitable<void> pushLines(LineSplitter& splitter, OutputChannel& outputChan)
{
    while (auto line = splitter.nextLine()) {
        line->push_back('\n');
        co_await outputChan.push(std::move(*line));
    }
}

// Reads and drops the rest, so that a script that keeps writing can still end.
asio::awaitable<void> discardRest(stream_descriptor& stream)
{
    std::array<char, readChunkBytes> chunk;
    for (;;) {
        auto [error, bytesRead] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (error) {
            co_return;
        }
    }
}

asio::awaitable<StdoutEnd> relayStdout(
    stream_descriptor& stream, LineSplitter& splitter, OutputChannel& outputChan, std::atomic<bool>& outputEndedEarly)
{
    std::array<char, readChunkBytes> chunk;
    for (;;) {
        auto [error, bytesRead] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        splitter.feed({chunk.data(), bytesRead});
        co_await pushLines(splitter, outputChan);
        if (splitter.tooLong()) {
            outputEndedEarly = true;
            co_await discardRest(stream);
            co_return StdoutEnd::lineTooLong;
        }
        if (error == asio::error::eof) {
            co_return StdoutEnd::endOfStream;
        }
        if (error) {
            outputEndedEarly = true;
            co_return StdoutEnd::readError;
        }
    }
}

// Everything standard error carries up to its end or a read error; dropped as
// it comes once standard output has ended the output early.
asio::awaitable<std::string> holdStderr(stream_descriptor& stream, const std::atomic<bool>& outputEndedEarly)
{
    std::string held;
    std::array<char, readChunkBytes> chunk;
    for (;;) {
        auto [error, bytesRead] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (outputEndedEarly) {
            held.clear();
        } else {
            held.append(chunk.data(), bytesRead);
        }
        if (error) {
            co_return held;
        }
    }
}

asio::awaitable<void> relayOutput(ScriptProcess& script, OutputChannel& outputChan, std::size_t maxLineBytes)
{
    auto executor = co_await asio::this_coro::executor;
    stream_descriptor stdoutStream(executor, script.stdoutPipe.release());
    stream_descriptor stderrStream(executor, script.stderrPipe.release());
    LineSplitter splitter(maxLineBytes);
    std::atomic<bool> outputEndedEarly = false;

    // Standard error is read all along, so that a script writing more to it
    // than its pipe holds never blocks while standard output is still open.
    auto [stdoutEnd, heldStderr] = co_await (
        relayStdout(stdoutStream, splitter, outputChan, outputEndedEarly)
        && holdStderr(stderrStream, outputEndedEarly));

    if (stdoutEnd == StdoutEnd::lineTooLong) {
        co_return;
    }
    if (stdoutEnd == StdoutEnd::endOfStream) {
        splitter.feed(heldStderr);
        co_await pushLines(splitter, outputChan);
    }
    if (auto lastLine = splitter.finish()) {
        lastLine->push_back('\n');
        co_await outputChan.push(std::move(*lastLine));
    }
}

}  // namespace

asio::awaitable<void> runScript(std::string scriptPath, OutputChannel& outputChan, std::size_t maxLineBytes)
{
    if (auto script = startScript(scriptPath)) {
        co_await relayOutput(*script, outputChan, maxLineBytes);
        co_await waitForExit(script->pid);
    }
    co_await outputChan.close();
}

}  // namespace bootgate
