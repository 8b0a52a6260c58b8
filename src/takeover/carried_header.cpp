/*
 * Turns the take-over header into lines of text and back, refusing on the way in what departs from
 * the layout written. The parser eats a view from the front, one line per call, so the order of
 * its calls is the format and has to match the order in which the writer appends. One table for
 * phases and one for roles serve both directions, which keeps the words written and the words
 * accepted the same.
 */
#include "takeover/carried_header.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <utility>

namespace bootgate::takeover {

namespace {

using capture::CapturePhase;

// These words are what the other gateway reads, so a new phase needs an entry here and the array's
// size raised. Without one nameOf yields an empty word, which valueOf finds in no entry, and the
// header is refused.
constexpr std::array<std::pair<CapturePhase, std::string_view>, 5> phaseNames{{
    {CapturePhase::bothStreams, "both-streams"},
    {CapturePhase::stderrOnly, "stderr-only"},
    {CapturePhase::discarding, "discarding"},
    {CapturePhase::scriptExit, "script-exit"},
    {CapturePhase::ended, "ended"},
}};

constexpr std::array<std::pair<Role, std::string_view>, 6> roleNames{{
    {Role::listener, "listener"},
    {Role::control, "control"},
    {Role::state, "state"},
    {Role::stdoutPipe, "stdout"},
    {Role::stderrPipe, "stderr"},
    {Role::scriptExit, "script"},
}};

template <typename Value, std::size_t count>
std::string_view nameOf(const std::array<std::pair<Value, std::string_view>, count>& names, Value value)
{
    for (const auto& [candidate, name] : names) {
        if (candidate == value) {
            return name;
        }
    }
    return {};
}

template <typename Value, std::size_t count>
std::optional<Value> valueOf(const std::array<std::pair<Value, std::string_view>, count>& names, std::string_view name)
{
    for (const auto& [value, candidate] : names) {
        if (candidate == name) {
            return value;
        }
    }
    return std::nullopt;
}

// Splits off the text up to `separator`; nullopt when there is none.
std::optional<std::string_view> takeUntil(std::string_view& text, char separator)
{
    const auto end = text.find(separator);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    const auto taken = text.substr(0, end);
    text.remove_prefix(end + 1);
    return taken;
}

std::optional<std::size_t> parseSize(std::string_view digits)
{
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The digits must fill the whole value: "12x" stops at the x, an empty value has no number,
    // and one too large for size_t sets `error`. A sign is refused too, as from_chars takes none
    // for an unsigned type.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// One "name value" line; nullopt unless the name is `expected`.
std::optional<std::string_view> field(std::string_view& text, std::string_view expected)
{
    auto line = takeUntil(text, '\n');
    if (!line) {
        return std::nullopt;
    }
    // Only the first space splits the line, so a value may hold spaces or be empty, as in
    // "notify-socket " with no socket. The line is already gone from `text` if the name is wrong,
    // so a caller cannot try another name on it.
    auto name = takeUntil(*line, ' ');
    if (!name || *name != expected) {
        return std::nullopt;
    }
    return *line;
}

std::optional<std::size_t> sizeField(std::string_view& text, std::string_view expected)
{
    const auto value = field(text, expected);
    return value ? parseSize(*value) : std::nullopt;
}

}  // namespace

std::string writeHeader(const CarriedHeader& header)
{
    std::string text = "bootgate-take-over " + std::string(protocolVersion) + "\n";
    text += "process " + std::to_string(header.process) + "\n";
    text += "notify-socket " + header.notifySocket + "\n";
    text += "phase " + std::string(nameOf(phaseNames, header.phase)) + "\n";
    text += "finish-after-discard " + std::string(header.finishAfterDiscard ? "1" : "0") + "\n";
    text += "log " + std::to_string(header.logBytes) + "\n";
    text += "pending-line " + std::to_string(header.pendingLineBytes) + "\n";
    text += "held-stderr " + std::to_string(header.heldStderrBytes) + "\n";
    text += "descriptors";
    for (const Role role : header.descriptors) {
        (text += ' ') += nameOf(roleNames, role);
    }
    text += "\n";
    return text;
}

std::optional<CarriedHeader> parseHeader(std::string_view text)
{
    if (text.size() > maxHeaderBytes) {
        return std::nullopt;
    }
    CarriedHeader header;
    const auto version = field(text, "bootgate-take-over");
    if (!version || *version != protocolVersion) {
        return std::nullopt;
    }
    const auto process = sizeField(text, "process");
    const auto notifySocket = field(text, "notify-socket");
    // The range is tested before the cast to pid_t, which could otherwise turn a large number into
    // a different process.
    if (!process || *process == 0 || *process > static_cast<std::size_t>(std::numeric_limits<pid_t>::max()) ||
        !notifySocket) {
        return std::nullopt;
    }
    header.process = static_cast<pid_t>(*process);
    header.notifySocket = std::string(*notifySocket);
    const auto phase = field(text, "phase");
    const auto parsedPhase = phase ? valueOf(phaseNames, *phase) : std::nullopt;
    const auto finish = field(text, "finish-after-discard");
    const auto logBytes = sizeField(text, "log");
    const auto pending = sizeField(text, "pending-line");
    const auto held = sizeField(text, "held-stderr");
    if (!parsedPhase || !finish || (*finish != "0" && *finish != "1") || !logBytes || !pending || !held) {
        return std::nullopt;
    }
    header.phase = *parsedPhase;
    header.finishAfterDiscard = *finish == "1";
    header.logBytes = *logBytes;
    header.pendingLineBytes = *pending;
    header.heldStderrBytes = *held;
    auto roles = takeUntil(text, '\n');
    // The descriptors line has to be the last: text left after its newline refuses the header.
    if (!roles || !text.empty() || !roles->starts_with("descriptors")) {
        return std::nullopt;
    }
    roles->remove_prefix(std::string_view("descriptors").size());
    while (!roles->empty()) {
        // Each role comes after one space. From " listener control" the space goes, `end` is 8,
        // and " control" is left for the next round; there `end` is npos and the rest is taken. A
        // doubled or trailing space leaves an empty name, which no role has.
        if (roles->front() != ' ' || header.descriptors.size() == maxDescriptors) {
            return std::nullopt;
        }
        roles->remove_prefix(1);
        const auto end = roles->find(' ');
        const auto role = valueOf(roleNames, roles->substr(0, end));
        if (!role) {
            return std::nullopt;
        }
        for (const Role seen : header.descriptors) {
            if (seen == *role) {
                return std::nullopt;
            }
        }
        header.descriptors.push_back(*role);
        roles->remove_prefix(end == std::string_view::npos ? roles->size() : end);
    }
    return header;
}

}  // namespace bootgate::takeover
