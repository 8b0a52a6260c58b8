// The script runner: runs the launch script and turns its output into lines.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "capture/carried_capture.hpp"
#include "capture/line_splitter.hpp"
#include "capture/output_blocks.hpp"
#include "capture/output_channel.hpp"
#include "runtime/pause_point.hpp"

namespace bootgate::capture {

// Runs "bash scriptPath" and pushes each line of its output, followed by "\n",
// into outputChan: all of standard output first, then all of standard error,
// split as one byte stream (see LineSplitter for the line rules). Standard
// error is read all along but held until standard output ends; from then on
// its lines go out as they come, even while some process that inherited it
// keeps it open. The first line that does not fit in maxLineBytes ends the
// output. Then waits for the script to end and closes outputChan. A script
// that cannot be started yields no line. Reads the pipes on a strand of the
// caller's executor.
boost::asio::awaitable<void> runScript(std::string scriptPath, OutputChannel& outputChan, std::size_t maxLineBytes);

// runScript as an object that can stop between two reads and hand what it
// holds to another gateway (a take-over), or go on as if nothing happened.
// Everything it does runs on a strand of the executor it is given; the
// take-over's calls (pause, carry, resumeReading, letGo) may come from any
// executor, one take-over at a time.
class ScriptRunner {
public:
    ScriptRunner(const boost::asio::any_io_executor& executor, OutputChannel& outputChan, std::size_t maxLineBytes);
    ScriptRunner(const ScriptRunner&) = delete;
    ScriptRunner& operator=(const ScriptRunner&) = delete;

    // Starts the script and captures its output, as runScript does.
    boost::asio::awaitable<void> run(std::string scriptPath);
    // Goes on from where another gateway's runner stopped (see carry).
    boost::asio::awaitable<void> run(CarriedCapture carried);

    // Stops reading at the next read and resumes once nothing is being read:
    // every line read before has been pushed. At once when nothing runs.
    boost::asio::awaitable<void> pause();
    // While paused: where the capture stands, with copies of its descriptors.
    boost::asio::awaitable<CarriedCapture> carry();
    // After a pause: goes on reading, or leaves the pipes to another gateway
    // for good (a script of this process's own is still reaped when it ends).
    void resumeReading();
    void letGo();

    // Bytes pushed into the queue since this runner began.
    std::size_t pushedBytes() const { return pushedBytes_.load(); }

private:
    enum class StreamEnd { endOfStream, lineTooLong, readError, paused };
    using Stream = boost::asio::posix::stream_descriptor;

    // The public calls' work, on the strand.
    boost::asio::awaitable<void> startThenDrive(std::string scriptPath);
    boost::asio::awaitable<void> resumeThenDrive(CarriedCapture carried);
    boost::asio::awaitable<void> pauseHere();
    boost::asio::awaitable<CarriedCapture> carryHere();

    boost::asio::awaitable<void> drive();
    boost::asio::awaitable<bool> parkUntilDecided();
    boost::asio::awaitable<void> relayBothStreams();
    boost::asio::awaitable<void> relayStderrAfterStdout();
    boost::asio::awaitable<void> discardOpenPipes();
    boost::asio::awaitable<void> waitForScriptExit();
    boost::asio::awaitable<bool> awaitScriptEnd();
    boost::asio::awaitable<void> finishLastLine();

    boost::asio::awaitable<StreamEnd> relayStream(Stream& stream);
    boost::asio::awaitable<StreamEnd> relayStdout();
    boost::asio::awaitable<void> holdStderr();
    boost::asio::awaitable<bool> discardRest(std::optional<Stream>& stream);
    boost::asio::awaitable<void> pushLines();
    void hold(std::string_view bytes);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    OutputChannel& outputChan_;
    LineSplitter splitter_;

    CapturePhase phase_ = CapturePhase::ended;
    std::optional<Stream> stdout_;
    std::optional<Stream> stderr_;
    std::optional<Stream> exitWatch_;  // a pidfd of the script, readable once it has ended
    pid_t ownChild_ = 0;               // the script, when this process started it
    bool finishAfterDiscard_ = false;

    // What standard error carried while standard output was still open, in
    // chunks the size of a log block (see hold).
    struct HeldChunk {
        OutputBlock bytes;
        std::size_t size = 0;
    };
    std::deque<HeldChunk> held_;
    bool stdoutEnded_ = false;

    bool ended_ = false;
    PausePoint pausePoint_;
    std::atomic<std::size_t> pushedBytes_ = 0;
};

}  // namespace bootgate::capture
