#include "capture/script_runner.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "capture/child_exit.hpp"
#include "capture/line_splitter.hpp"
#include "capture/output_blocks.hpp"
#include "capture/script_process.hpp"
#include "runtime/nothrow_awaitable.hpp"

namespace bootgate::capture {

namespace asio = boost::asio;

namespace {

using asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

// Large reads drain a full pipe (see startScript) in few turns.
constexpr std::size_t readBytes = 256 * 1024;

// One read's buffer, on the heap rather than in the coroutine's frame.
struct ReadBuffer {
    std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(readBytes);
    asio::mutable_buffer buffer() const { return asio::buffer(bytes.get(), readBytes); }
};

enum class StreamEnd { endOfStream, lineTooLong, readError };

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
    ReadBuffer chunk;
    for (;;) {
        const auto [error, dropped] = co_await stream.async_read_some(chunk.buffer(), nothrowAwaitable);
        if (error) {
            co_return;
        }
    }
}

// Splits what the stream carries into lines and pushes each as it comes.
asio::awaitable<StreamEnd> relayStream(stream_descriptor& stream, LineSplitter& splitter, OutputChannel& outputChan)
{
    ReadBuffer chunk;
    for (;;) {
        const auto [error, bytesRead] = co_await stream.async_read_some(chunk.buffer(), nothrowAwaitable);
        splitter.feed({chunk.bytes.get(), bytesRead});
        co_await pushLines(splitter, outputChan);
        if (splitter.tooLong()) {
            co_return StreamEnd::lineTooLong;
        }
        if (error == asio::error::eof) {
            co_return StreamEnd::endOfStream;
        }
        if (error) {
            co_return StreamEnd::readError;
        }
    }
}

// What standard error carried while standard output was still open, in
// chunks filled to the brim: as much as the log may come to be held here, so
// it grows without a doubling string's spare room, and goes out chunk by
// chunk, each freed once its lines are queued. A chunk is allocated exactly
// like a block of the log, so the memory a relayed chunk frees is what the
// log's next block takes: the log's growth and the chunks' release then keep
// the process near the size of the final log.
struct HeldStderr {
    struct Chunk {
        OutputBlock bytes = std::make_shared_for_overwrite<char[]>(outputBlockBytes);
        std::size_t size = 0;
        std::string_view text() const { return {bytes.get(), size}; }
    };
    std::deque<Chunk> chunks;
    bool stdoutEnded = false;

    void hold(std::string_view bytes)
    {
        while (!bytes.empty()) {
            if (chunks.empty() || chunks.back().size == outputBlockBytes) {
                chunks.emplace_back();
            }
            Chunk& last = chunks.back();
            const std::size_t taken = std::min(bytes.size(), outputBlockBytes - last.size);
            std::copy_n(bytes.data(), taken, last.bytes.get() + last.size);
            last.size += taken;
            bytes.remove_prefix(taken);
        }
    }
};

// Standard error is read all along, so that a script writing more to it than
// its pipe holds never blocks while standard output is still open; its bytes
// are held until standard output ends, which cancels the read in progress.
asio::awaitable<void> holdStderr(stream_descriptor& stream, HeldStderr& held)
{
    ReadBuffer chunk;
    while (!held.stdoutEnded) {
        const auto [error, bytesRead] = co_await stream.async_read_some(chunk.buffer(), nothrowAwaitable);
        held.hold({chunk.bytes.get(), bytesRead});
        if (error) {
            co_return;
        }
    }
}

asio::awaitable<StreamEnd> relayStdout(stream_descriptor& stdoutStream, stream_descriptor& stderrStream,
                                       LineSplitter& splitter, OutputChannel& outputChan, HeldStderr& held)
{
    const auto end = co_await relayStream(stdoutStream, splitter, outputChan);
    held.stdoutEnded = true;
    stderrStream.cancel();
    co_return end;
}

// After standard output's end: what standard error held, then the rest of it
// line by line as it comes. A pipe that has ended just ends again.
asio::awaitable<StreamEnd> relayStderr(stream_descriptor& stream, HeldStderr& held, LineSplitter& splitter,
                                       OutputChannel& outputChan)
{
    for (; !held.chunks.empty(); held.chunks.pop_front()) {
        splitter.feed(held.chunks.front().text());
        co_await pushLines(splitter, outputChan);
        if (splitter.tooLong()) {
            co_return StreamEnd::lineTooLong;
        }
    }
    co_return co_await relayStream(stream, splitter, outputChan);
}

// Runs on a strand: the two readers of the first phase share `held`, and the
// reader of standard output cancels the other's read.
asio::awaitable<void> relayOutput(ScriptProcess& script, OutputChannel& outputChan, std::size_t maxLineBytes)
{
    auto executor = co_await asio::this_coro::executor;
    stream_descriptor stdoutStream(executor, script.stdoutPipe.release());
    stream_descriptor stderrStream(executor, script.stderrPipe.release());
    LineSplitter splitter(maxLineBytes);
    HeldStderr held;

    const auto stdoutEnd = co_await (relayStdout(stdoutStream, stderrStream, splitter, outputChan, held) &&
                                     holdStderr(stderrStream, held));
    if (stdoutEnd == StreamEnd::lineTooLong) {
        co_await (discardRest(stdoutStream) && discardRest(stderrStream));
        co_return;
    }
    // After a read error on standard output, standard error is not shown.
    if (stdoutEnd == StreamEnd::readError) {
        co_await discardRest(stderrStream);
    } else if (co_await relayStderr(stderrStream, held, splitter, outputChan) == StreamEnd::lineTooLong) {
        co_await discardRest(stderrStream);
        co_return;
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
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        co_await asio::co_spawn(strand, relayOutput(*script, outputChan, maxLineBytes), asio::use_awaitable);
        co_await waitForExit(script->pid);
    }
    co_await outputChan.close();
}

}  // namespace bootgate::capture
