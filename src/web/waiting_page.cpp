/*
 * Turns the embedded template into finished HTML and picks one of two finished forms per call. The
 * template is cut once, on first use, into literal pieces and slots. Rendering joins those pieces
 * with the values of the slots. The constructor renders both forms, so a request costs one stat
 * and gets a view into strings that the WaitingPage owns; the view must not outlive that object.
 */
#include "web/waiting_page.hpp"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "web/waiting_page_template.hpp"

namespace bootgate::web {
namespace {

constexpr std::string_view startingTitle = "程序启动中";
constexpr std::string_view initialisingTitle = "程序初始化中";
constexpr std::string_view initialisingNote =
    "<div style=\"color:#888;margin-top:12px;font-size:15px;\"><br>  看到 Welcome to Quillmere 字样后，"
    "还需等待大概 10 -- 15 分钟完成系统初始化<br></div>";

enum class Slot { title, note, outputRefreshMs, backendCheckMs };

struct TemplatePiece {
    std::string_view text;  // literal text before the slot
    Slot slot;
};

// The template cut at its slots: each piece is literal text followed by a slot,
// and tail is the text after the last slot.
struct SplitTemplate {
    // The pieces and the tail are views into the text given to splitTemplate, so that text must
    // outlive them.
    std::vector<TemplatePiece> pieces;
    std::string_view tail;
    // Bytes of all the literal text, tail included and filled slots left out; rendering starts its
    // size sum here.
    std::size_t literalSize = 0;
};

std::optional<Slot> slotNamed(std::string_view name)
{
    static constexpr std::array<std::pair<std::string_view, Slot>, 4> slotNames{{
        {"title", Slot::title},
        {"note", Slot::note},
        {"outputRefreshMs", Slot::outputRefreshMs},
        {"backendCheckMs", Slot::backendCheckMs},
    }};
    for (const auto& [candidate, slot] : slotNames) {
        if (candidate == name) {
            return slot;
        }
    }
    return std::nullopt;
}

SplitTemplate splitTemplate(std::string_view text)
{
    SplitTemplate split;
    std::size_t literalStart = 0;
    std::size_t searchFrom = 0;
    while (true) {
        const std::size_t open = text.find("{{", searchFrom);
        if (open == std::string_view::npos) {
            break;
        }
        const std::size_t close = text.find("}}", open + 2);
        if (close == std::string_view::npos) {
            // An opening mark without a closing one ends the search, and the rest of the text goes
            // into the tail.
            break;
        }
        const std::optional<Slot> slot = slotNamed(text.substr(open + 2, close - open - 2));
        if (!slot) {
            // literalStart stays put, so the unknown marker becomes part of the next literal. For
            // "a{{x}}b{{title}}c" the only piece has the text "a{{x}}b", the tail is "c" and
            // literalSize is 7 + 1 = 8.
            searchFrom = open + 2;  // not one of ours: leave it in the page
            continue;
        }
        split.pieces.push_back({text.substr(literalStart, open - literalStart), *slot});
        split.literalSize += open - literalStart;
        literalStart = searchFrom = close + 2;
    }
    split.tail = text.substr(literalStart);
    split.literalSize += split.tail.size();
    return split;
}

const SplitTemplate& waitingPage()
{
    // The language runs this initialisation once, on the first call, and makes concurrent first
    // callers wait for it.
    static const SplitTemplate split = splitTemplate(waitingPageTemplate);
    return split;
}

struct Number {
    // The longest int, -2147483648, takes 11 characters.
    std::array<char, 16> digits;
    std::size_t size;
    // Points into this object, so the Number must be kept alive while the view is in use.
    std::string_view view() const { return {digits.data(), size}; }
};

Number formatNumber(int value)
{
    Number number{};
    char* const begin = number.digits.data();
    // An int always fits, so the conversion cannot fail.
    number.size = static_cast<std::size_t>(std::to_chars(begin, begin + number.digits.size(), value).ptr - begin);
    return number;
}

bool diskImageExists(const std::string& path)
{
    struct stat status;
    // Any failure counts as absent, an unreadable parent directory included; a path that names a
    // directory counts as present.
    return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

WaitingPage::WaitingPage(WaitingPageSettings settings)
    : diskImagePath_(std::move(settings.diskImagePath)),
      starting_(renderWaitingPage(true, settings.outputRefreshMs, settings.backendCheckMs)),
      initialising_(renderWaitingPage(false, settings.outputRefreshMs, settings.backendCheckMs))
{
}

std::string_view WaitingPage::initHTMLPage() const
{
    return diskImageExists(diskImagePath_) ? starting_ : initialising_;
}

std::string renderWaitingPage(bool imageExists, int outputRefreshMs, int backendCheckMs)
{
    const std::string_view title = imageExists ? startingTitle : initialisingTitle;
    const std::string_view note = imageExists ? std::string_view{} : initialisingNote;
    const Number outputRefresh = formatNumber(outputRefreshMs);
    const Number backendCheck = formatNumber(backendCheckMs);

    const auto valueOf = [&](Slot slot) -> std::string_view {
        switch (slot) {
        case Slot::title: return title;
        case Slot::note: return note;
        case Slot::outputRefreshMs: return outputRefresh.view();
        case Slot::backendCheckMs: return backendCheck.view();
        }
        return {};
    };

    const SplitTemplate& page = waitingPage();
    std::size_t size = page.literalSize;
    // A slot that occurs twice is counted twice, so the sum is the exact length of the page and
    // the appends below need no reallocation.
    for (const TemplatePiece& piece : page.pieces) {
        size += valueOf(piece.slot).size();
    }

    std::string html;
    html.reserve(size);
    for (const TemplatePiece& piece : page.pieces) {
        html.append(piece.text);
        html.append(valueOf(piece.slot));
    }
    html.append(page.tail);
    return html;
}

}  // namespace bootgate::web
