#include "server/response_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <vector>

#include <boost/asio/write.hpp>

#include "http/chunk_header.hpp"
#include "http/content_sniff.hpp"
#include "http/http_date.hpp"
#include "http/message_head.hpp"
#include "runtime/nothrow_awaitable.hpp"

namespace bootgate {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

bool bodyAllowedForStatus(unsigned status)
{
    return status >= 200 && status != 204 && status != 304;
}

constexpr std::string_view crlf = "\r\n";

}  // namespace

ResponseWriter::ResponseWriter(InboundConnection& connection, unsigned requestVersion, bool headRequest, bool keepAlive)
    : connection_(connection), requestVersion_(requestVersion), headRequest_(headRequest), keepAlive_(keepAlive)
{
}

void ResponseWriter::setStatus(unsigned status)
{
    if (!status_ && !committed_) status_ = status;
}

void ResponseWriter::replaceUncommitted(unsigned status)
{
    if (committed_) return;
    header_.clear();
    trailers_.clear();
    std::string().swap(pending_);
    status_ = status;
}

asio::awaitable<error_code> ResponseWriter::write(std::string_view data)
{
    return write(asio::buffer(data));
}

asio::awaitable<error_code> ResponseWriter::write(asio::const_buffer data)
{
    if (broken_) co_return asio::error::broken_pipe;
    if (!status_) status_ = 200;
    if (!bodyAllowedForStatus(status_)) co_return asio::error::operation_not_supported;
    if (data.size() == 0) co_return error_code{};
    if (!committed_) {
        if (pending_.size() + data.size() <= smallBodyLimit) {
            pending_.append(static_cast<const char*>(data.data()), data.size());
            co_return error_code{};
        }
        co_return co_await commit(data, false);
    }
    co_return co_await send(data);
}

asio::awaitable<error_code> ResponseWriter::flush()
{
    if (broken_) co_return asio::error::broken_pipe;
    if (!committed_) co_return co_await commit({}, false);
    co_return error_code{};
}

bool ResponseWriter::trailersAnnounced() const
{
    return header_.count(http::field::trailer) > 0;
}

void ResponseWriter::chooseFraming(std::size_t bodyBytesKnown, bool final)
{
    header_.erase(http::field::transfer_encoding);
    if (!bodyAllowedForStatus(status_)) {
        if (status_ != 304) header_.erase(http::field::content_length);
        framing_ = Framing::none;
        return;
    }
    if (auto declared = header_.find(http::field::content_length); declared != header_.end()) {
        std::uint64_t length = 0;
        auto value = declared->value();
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec == std::errc{} && end == value.data() + value.size()) {
            framing_ = Framing::length;
            remaining_ = length;
            return;
        }
        header_.erase(http::field::content_length);
    }
    if (final && !trailersAnnounced()) {
        if (!headRequest_ || bodyBytesKnown > 0)
            header_.set(http::field::content_length, std::to_string(bodyBytesKnown));
        framing_ = Framing::length;
        remaining_ = bodyBytesKnown;
    } else if (requestVersion_ >= 11) {
        header_.set(http::field::transfer_encoding, "chunked");
        framing_ = Framing::chunked;
    } else {
        framing_ = Framing::close;
        if (!headRequest_) keepAlive_ = false;
    }
}

void ResponseWriter::serializeHead(std::string& out) const
{
    appendStatusLine(out, status_);
    appendFields(out, header_);
    out += crlf;
}

asio::awaitable<error_code> ResponseWriter::commit(asio::const_buffer more, bool final)
{
    committed_ = true;
    if (!status_) status_ = 200;
    const bool interim = status_ < 200;
    const std::size_t bodyBytes = pending_.size() + more.size();

    if (!interim) {
        if (header_.count(http::field::date) == 0) header_.set(http::field::date, currentHttpDate());
        if (bodyAllowedForStatus(status_) && bodyBytes > 0 && header_.count(http::field::content_type) == 0 &&
            header_.count(http::field::content_encoding) == 0) {
            std::string sample = pending_.substr(0, sniffLength);
            if (sample.size() < sniffLength)
                sample.append(static_cast<const char*>(more.data()),
                              std::min(more.size(), sniffLength - sample.size()));
            header_.set(http::field::content_type, sniffContentType(sample));
        }
        chooseFraming(bodyBytes, final);
        if (!keepAlive_)
            header_.set(http::field::connection, "close");
        else if (requestVersion_ < 11)
            header_.set(http::field::connection, "keep-alive");
    }

    std::string head;
    head.reserve(256);
    serializeHead(head);

    std::array<asio::const_buffer, 6> buffers;
    std::size_t count = 0;
    std::string framingHeader;
    buffers[count++] = asio::buffer(head);
    const bool sendBody = !headRequest_ && bodyBytes > 0 && framing_ != Framing::none;
    if (sendBody) {
        if (framing_ == Framing::length) {
            if (bodyBytes > *remaining_) {
                broken_ = true;
                co_return asio::error::message_size;
            }
            *remaining_ -= bodyBytes;
        }
        if (framing_ == Framing::chunked) {
            framingHeader = chunkHeader(bodyBytes);
            buffers[count++] = asio::buffer(framingHeader);
        }
        buffers[count++] = asio::buffer(pending_);
        buffers[count++] = more;
        if (framing_ == Framing::chunked) buffers[count++] = asio::buffer(crlf);
    }
    const auto [ec, written] =
        co_await asio::async_write(connection_.socket, std::span(buffers.data(), count), nothrowAwaitable);
    pending_.clear();
    pending_.shrink_to_fit();
    if (ec)
        broken_ = true;
    else if (status_ == 101)
        upgraded_ = true;
    co_return ec;
}

asio::awaitable<error_code> ResponseWriter::send(asio::const_buffer data)
{
    if (headRequest_) co_return error_code{};
    error_code ec;
    switch (framing_) {
    case Framing::none: co_return asio::error::operation_not_supported;
    case Framing::length:
        if (data.size() > *remaining_) {
            broken_ = true;
            co_return asio::error::message_size;
        }
        *remaining_ -= data.size();
        [[fallthrough]];
    case Framing::close: {
        const auto [failure, written] = co_await asio::async_write(connection_.socket, data, nothrowAwaitable);
        ec = failure;
        break;
    }
    case Framing::chunked: {
        std::string framingHeader = chunkHeader(data.size());
        std::array<asio::const_buffer, 3> buffers{asio::buffer(framingHeader), data, asio::buffer(crlf)};
        const auto [failure, written] = co_await asio::async_write(connection_.socket, buffers, nothrowAwaitable);
        ec = failure;
        break;
    }
    }
    if (ec) broken_ = true;
    co_return ec;
}

asio::awaitable<error_code> ResponseWriter::writeGathered(std::span<const asio::const_buffer> pieces)
{
    // Until the head is out, write() holds small bodies back or sends the head
    // with the piece that commits it.
    for (; !pieces.empty() && !committed_; pieces = pieces.subspan(1)) {
        if (auto ec = co_await write(pieces.front())) co_return ec;
    }
    if (pieces.empty()) co_return error_code{};
    co_return co_await sendGathered(pieces);
}

// However large the body, the loop is shared: asio's composed write sends at
// most 64 KiB per system call (transfer_all's default maximum) and queues the
// next one behind every other handler that is ready, so one turn of the loop
// never copies more than that for one connection.
asio::awaitable<error_code> ResponseWriter::sendGathered(std::span<const asio::const_buffer> pieces)
{
    if (broken_) co_return asio::error::broken_pipe;
    if (headRequest_) co_return error_code{};
    const std::size_t size = asio::buffer_size(pieces);
    error_code ec;
    switch (framing_) {
    case Framing::none: co_return asio::error::operation_not_supported;
    case Framing::length:
        if (size > *remaining_) {
            broken_ = true;
            co_return asio::error::message_size;
        }
        *remaining_ -= size;
        [[fallthrough]];
    case Framing::close: {
        const auto [failure, written] = co_await asio::async_write(connection_.socket, pieces, nothrowAwaitable);
        ec = failure;
        break;
    }
    case Framing::chunked: {
        if (size == 0) co_return error_code{};
        std::string framingHeader = chunkHeader(size);
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(pieces.size() + 2);
        buffers.push_back(asio::buffer(framingHeader));
        buffers.insert(buffers.end(), pieces.begin(), pieces.end());
        buffers.push_back(asio::buffer(crlf));
        const auto [failure, written] = co_await asio::async_write(connection_.socket, buffers, nothrowAwaitable);
        ec = failure;
        break;
    }
    }
    if (ec) broken_ = true;
    co_return ec;
}

asio::awaitable<error_code> ResponseWriter::writeInterim(unsigned status, const http::fields& fields)
{
    if (broken_) co_return asio::error::broken_pipe;
    if (committed_) co_return asio::error::operation_not_supported;
    if (requestVersion_ < 11) co_return error_code{};  // HTTP/1.0 clients know no interim answers
    if (status == 100) {
        if (continueSent_) co_return error_code{};
        continueSent_ = true;
    }
    std::string head;
    appendStatusLine(head, status);
    appendFields(head, fields);
    head += crlf;
    const auto [ec, written] = co_await asio::async_write(connection_.socket, asio::buffer(head), nothrowAwaitable);
    if (ec) broken_ = true;
    co_return ec;
}

std::optional<ResponseWriter::DirectBody> ResponseWriter::directBody()
{
    if (!committed_ || broken_ || headRequest_ || framing_ != Framing::length) return std::nullopt;
    return DirectBody{connection_.socket, *remaining_};
}

void ResponseWriter::sentDirectly(std::uint64_t bytes)
{
    *remaining_ -= std::min(bytes, *remaining_);
}

InboundConnection& ResponseWriter::takeOver()
{
    return connection_;
}

asio::awaitable<void> ResponseWriter::finish()
{
    if (finished_) co_return;
    finished_ = true;
    // An aborted answer is never completed, nor started: a head sent now
    // would tell the client that a failed answer was whole.
    if (broken_) co_return;
    if (!committed_) co_await commit({}, true);
    if (broken_ || upgraded_ || headRequest_) co_return;
    switch (framing_) {
    case Framing::chunked: {
        std::string last = "0\r\n";
        appendFields(last, trailers_);
        last += crlf;
        const auto [ec, written] = co_await asio::async_write(connection_.socket, asio::buffer(last), nothrowAwaitable);
        if (ec) broken_ = true;
        break;
    }
    case Framing::length:
        if (*remaining_ > 0) keepAlive_ = false;  // the answer is short: only closing ends it
        break;
    case Framing::close: keepAlive_ = false; break;
    case Framing::none: break;
    }
}

}  // namespace bootgate
