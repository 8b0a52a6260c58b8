/*
 * Checks the HTML that the waiting page renders, by parsing it rather than comparing it whole. A
 * test puts something, or nothing, at a path inside the fixture's temporary directory and renders
 * a page for that path. The text then goes through a small HTML reader, and the parts that depend
 * on the disk image are compared in one shared helper. The fixed layout has its own test, which
 * also feeds the style element to a CSS reader and the script to a scan for timer delays. The
 * readers report malformed markup as test failures while they parse.
 */
#include "web/waiting_page.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace bootgate::web {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view startingTitle = "程序启动中";
constexpr std::string_view initialisingTitle = "程序初始化中";
// Searched for byte for byte in the page, so its spaces and punctuation count as much as its
// words.
constexpr std::string_view hintBlock =
    "<div style=\"color:#888;margin-top:12px;font-size:15px;\"><br>  看到 Welcome to Quillmere 字样后，"
    "还需等待大概 10 -- 15 分钟完成系统初始化<br></div>";

// Just enough of an HTML parser for the waiting page: elements with their
// attributes, children and direct text; the content of script, style, title
// and textarea kept raw.
struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::vector<Element> children;
    // The pieces of text around the children are joined without a separator, so "<br>a<br>b"
    // inside a div leaves "ab" here.
    std::string text;

    // Tells an attribute without a value, such as readonly, from a missing one; attribute()
    // returns an empty string for both.
    bool has(const std::string& attribute) const { return attributes.count(attribute) != 0; }
    std::string attribute(const std::string& attribute) const
    {
        const auto found = attributes.find(attribute);
        return found == attributes.end() ? std::string{} : found->second;
    }
    // Looks at direct children only and returns the first match, or null if there is none. The
    // pointer leads into this element's own vector, so the parsed document must outlive it.
    const Element* child(std::string_view childName) const
    {
        for (const Element& element : children) {
            if (element.name == childName) {
                return &element;
            }
        }
        return nullptr;
    }
};

// Strips blanks at both ends and keeps those inside: for " a b\n" first is 1 and last is 3, which
// gives the three characters "a b". Text of blanks alone gives an empty string.
std::string trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Takes what follows the element's name inside the tag. For ` id="output" readonly` the name ends
// at the '=' at 3 and the closing quote is at 11, so the value is the 6 characters from 5 on;
// scanning resumes at 12, and readonly is stored with an empty value.
void parseAttributes(std::string_view text, Element& element)
{
    std::size_t i = 0;
    while (true) {
        // Skipping '/' along with the blanks keeps the slash of a self-closing tag from being read
        // as an attribute name.
        i = text.find_first_not_of(" \t\r\n/", i);
        if (i == std::string_view::npos) {
            return;
        }
        // With no delimiter left, the search returns npos; the minimum turns that into the end of
        // the text.
        const std::size_t nameEnd = std::min(text.find_first_of(" \t\r\n=", i), text.size());
        const std::string name(text.substr(i, nameEnd - i));
        i = nameEnd;
        std::string value;
        if (i < text.size() && text[i] == '=') {
            if (text[i + 1] == '"') {
                const std::size_t close = text.find('"', i + 2);
                value = text.substr(i + 2, close - i - 2);
                i = close + 1;
            } else {
                const std::size_t valueEnd = std::min(text.find_first_of(" \t\r\n", i), text.size());
                value = text.substr(i + 1, valueEnd - i - 1);
                i = valueEnd;
            }
        }
        // A repeated attribute fails the test but does not stop the parse; the later value
        // replaces the earlier one.
        EXPECT_FALSE(element.has(name)) << "duplicate attribute " << name;
        element.attributes[name] = value;
    }
}

// Makes one pass over the text with a stack of open elements: text and new elements go to the one
// on top, and an end tag pops it. Names are compared exactly, so the case of a tag matters. A tag
// ends at the first '>' after its '<', so attribute values must not contain that character.
Element parseHtml(std::string_view html)
{
    static const std::vector<std::string_view> voidElements = {"meta", "br", "link", "img", "input"};
    static const std::vector<std::string_view> rawTextElements = {"script", "style", "title", "textarea"};
    const auto isOneOf = [](const std::vector<std::string_view>& names, std::string_view name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };

    Element document{"#document", {}, {}, {}};
    // These pointers lead into the children vectors, which move their elements when they grow.
    // They stay valid because only the top element gains children: an open element's siblings
    // can't be added until it has been popped.
    std::vector<Element*> open{&document};
    std::size_t i = 0;
    while (i < html.size()) {
        if (html[i] != '<') {
            const std::size_t next = std::min(html.find('<', i), html.size());
            open.back()->text += html.substr(i, next - i);
            i = next;
        } else if (html.substr(i, 4) == "<!--") {
            i = html.find("-->", i) + 3;
        } else if (html.substr(i, 2) == "<!") {
            // A comment starts with "<!" as well, so the longer "<!--" has to be tested before
            // this branch.
            const std::size_t end = html.find('>', i);
            // Kept as an attribute, not a child, so that the document's children are elements only
            // and the html element is the first.
            document.attributes["doctype"] = html.substr(i, end + 1 - i);
            i = end + 1;
        } else if (html.substr(i, 2) == "</") {
            const std::size_t end = html.find('>', i);
            const std::string name(html.substr(i + 2, end - i - 2));
            EXPECT_EQ(open.back()->name, name) << "misnested end tag";
            // The document itself is never popped, so open.back() stays valid even after a surplus
            // end tag.
            if (open.size() > 1) {
                open.pop_back();
            }
            i = end + 1;
        } else {
            const std::size_t end = html.find('>', i);
            const std::string_view inside = html.substr(i + 1, end - i - 1);
            // Stopping at '/' makes "<br/>" yield the name "br", which the list of void elements
            // then recognises.
            const std::size_t nameEnd = std::min(inside.find_first_of(" \t\r\n/"), inside.size());
            Element& element = open.back()->children.emplace_back();
            element.name = inside.substr(0, nameEnd);
            parseAttributes(inside.substr(nameEnd), element);
            i = end + 1;
            if (isOneOf(rawTextElements, element.name)) {
                // The content is taken verbatim up to the matching end tag, so a '<' in a script
                // does not open an element. The 3 added below covers "</" and ">": "</title>" is 5
                // + 3 characters long. The element is complete at this point and never goes on the
                // stack.
                const std::size_t close = html.find("</" + element.name + ">", i);
                element.text = html.substr(i, close - i);
                i = close + element.name.size() + 3;
            } else if (!isOneOf(voidElements, element.name)) {
                open.push_back(&element);
            }
        }
    }
    EXPECT_EQ(open.size(), 1u) << "unclosed element " << open.back()->name;
    return document;
}

using CssRules = std::map<std::string, std::vector<std::string>>;

// Selector (prefixed by its at-rule, if any) to its declarations, each as
// "property: value".
void parseCss(std::string_view css, const std::string& prefix, CssRules& rules)
{
    std::size_t i = 0;
    while (true) {
        const std::size_t open = css.find('{', i);
        if (open == std::string_view::npos) {
            break;
        }
        const std::string selector = trim(css.substr(i, open - i));
        std::size_t close = open + 1;
        // Counts braces so that a block with nested blocks is taken whole, and ends one past the
        // matching '}'. For "a{b:c}" open is 1 and close ends at 6, so the body is the 6 - 1 - 2 =
        // 3 characters "b:c".
        for (int depth = 1; depth > 0; ++close) {
            if (css[close] == '{') {
                ++depth;
            }
            if (css[close] == '}') {
                --depth;
            }
        }
        const std::string_view body = css.substr(open + 1, close - open - 2);
        if (selector.starts_with('@')) {
            // The at-rule becomes part of the key of each rule inside it: "0%" within "@keyframes
            // moveBar" is stored as "@keyframes moveBar 0%".
            parseCss(body, prefix + selector + " ", rules);
        } else {
            // A selector that occurs twice adds to the same list, so a repeated rule shows up as
            // extra declarations in the comparison.
            std::vector<std::string>& declarations = rules[prefix + selector];
            std::size_t start = 0;
            while (start < body.size()) {
                // The last declaration may lack its ';'. If it has one, the blanks after it trim
                // to nothing and are skipped below.
                const std::size_t end = std::min(body.find(';', start), body.size());
                const std::string declaration = trim(body.substr(start, end - start));
                if (!declaration.empty()) {
                    // Splits at the first colon and rejoins with ": ", so the spacing in the style
                    // sheet does not matter, while further colons stay in the value.
                    const std::size_t colon = declaration.find(':');
                    declarations.push_back(trim(declaration.substr(0, colon)) + ": " +
                                           trim(declaration.substr(colon + 1)));
                }
                start = end + 1;
            }
        }
        i = close;
    }
}

// The pointers lead into the parent's children, so the parent must stay alive and unchanged while
// they are used.
std::vector<const Element*> elementsOf(const Element& parent)
{
    std::vector<const Element*> elements;
    for (const Element& child : parent.children) {
        elements.push_back(&child);
    }
    return elements;
}

// The delays of the script's timers, each written as "setInterval(function
// () { ... }, DELAY);", in order.
std::vector<std::string> intervalDelays(std::string_view script)
{
    std::vector<std::string> delays;
    for (std::size_t at = script.find("setInterval(function () {"); at != std::string_view::npos;
         at = script.find("setInterval(function () {", at + 1)) {
        // A timer's function is taken to end at a '}' that starts a line, so indented braces in
        // its body are passed over. The 4 added below is the length of this marker, which puts
        // digits on the first digit of the delay.
        const std::size_t close = script.find("\n}, ", at);
        if (close == std::string_view::npos) {
            break;
        }
        const std::size_t digits = close + 4;
        const std::size_t digitsEnd = std::min(script.find_first_not_of("0123456789", digits), script.size());
        delays.emplace_back(script.substr(digits, digitsEnd - digits));
        if (script.substr(digitsEnd, 2) != ");") {
            // Marks a delay not directly followed by ");", so that it can't equal an expected
            // number: "12x);" gives "12?".
            delays.back() += "?";
        }
    }
    return delays;
}

// Gives each test a new directory of its own. Inside this namespace the fixture hides the class of
// the same name that it tests, which is why that one is written out as bootgate::web::WaitingPage.
class WaitingPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/bootgate_waiting_pageXXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        directory_ = name;
    }
    void TearDown() override
    {
        std::error_code ignored;
        // One test takes the search permission from "locked", and without it the files inside
        // can't be removed, so it is restored before the removal. In the other tests the directory
        // does not exist, and the error is dropped.
        fs::permissions(directory_ / "locked", fs::perms::owner_all, ignored);
        fs::remove_all(directory_, ignored);
    }
    std::string path(const char* name) const { return (directory_ / name).string(); }
    // The temporary stream is closed at the end of the statement, so the file is complete when
    // this returns.
    void createFile(const std::string& filePath) const { std::ofstream(filePath) << "qcow"; }
    // What the server sends for a disk image at `image`, asked once.
    static std::string pageFor(const std::string& image, int outputRefreshMs, int backendCheckMs)
    {
        // The text is copied into a string before the temporary page object is destroyed.
        return std::string(bootgate::web::WaitingPage({image, outputRefreshMs, backendCheckMs}).initHTMLPage());
    }

    fs::path directory_;
};

// The state-dependent parts: both titles and the hint block.
void expectState(const std::string& html, bool starting)
{
    // The flag `starting` stands for an image that was found. A failed ASSERT below leaves only
    // this function; the calling test goes on with its next line.
    const std::string_view title = starting ? startingTitle : initialisingTitle;
    const Element document = parseHtml(html);
    const Element& htmlElement = document.children.at(0);
    const Element* title_ = htmlElement.child("head")->child("title");
    ASSERT_NE(title_, nullptr);
    EXPECT_EQ(title_->text, title);

    const Element* container = htmlElement.child("body")->child("div");
    ASSERT_NE(container, nullptr);
    const std::vector<const Element*> parts = elementsOf(*container);
    // Title, progress bar and text area are always expected; the hint is a fourth part, present
    // only while the image is absent. The check also guards parts[3] below.
    ASSERT_EQ(parts.size(), starting ? 3u : 4u);
    EXPECT_EQ(parts[0]->attribute("class"), "title");
    EXPECT_EQ(parts[0]->text, std::string(title) + "，请稍候…");

    const std::size_t hintAt = html.find(hintBlock);
    if (starting) {
        EXPECT_EQ(hintAt, std::string::npos);
        EXPECT_EQ(html.find("Quillmere"), std::string::npos);
        return;
    }
    ASSERT_NE(hintAt, std::string::npos);
    // Searching again from one character further on shows that the block occurs exactly once.
    EXPECT_EQ(html.find(hintBlock, hintAt + 1), std::string::npos);
    // The hint sits on a line of its own, after the text area.
    EXPECT_EQ(html[hintAt - 1], '\n');
    EXPECT_EQ(html[hintAt + hintBlock.size()], '\n');
    const Element& hint = *parts[3];
    EXPECT_EQ(hint.name, "div");
    EXPECT_EQ(hint.attribute("style"), "color:#888;margin-top:12px;font-size:15px;");
    ASSERT_EQ(hint.children.size(), 2u);
    EXPECT_EQ(hint.children[0].name, "br");
    EXPECT_EQ(hint.children[1].name, "br");
    // The two leading spaces are expected because the parser does not trim text.
    EXPECT_EQ(hint.text, "  看到 Welcome to Quillmere 字样后，还需等待大概 10 -- 15 分钟完成系统初始化");
}

TEST_F(WaitingPage, HasTheFixedLayoutStyleAndScript)
{
    // Two different delays, neither of them used by the other tests, show that each setting
    // reaches its own timer. The image is missing, so this is the page with the hint.
    const std::string html = pageFor(path("missing.qcow2"), 1234, 5678);
    ASSERT_TRUE(html.starts_with("\n<!DOCTYPE html>")) << html.substr(0, 40);
    EXPECT_EQ(html.find("{{"), std::string::npos) << "an unfilled slot";

    const Element document = parseHtml(html);
    ASSERT_EQ(document.children.size(), 1u);
    const Element& htmlElement = document.children[0];
    EXPECT_EQ(htmlElement.name, "html");
    EXPECT_EQ(htmlElement.attribute("lang"), "zh-CN");

    const Element* head = htmlElement.child("head");
    ASSERT_NE(head, nullptr);
    ASSERT_NE(head->child("meta"), nullptr);
    EXPECT_EQ(head->child("meta")->attribute("charset"), "UTF-8");
    ASSERT_NE(head->child("style"), nullptr);

    CssRules css;
    parseCss(head->child("style")->text, "", css);
    // The order of declarations within a rule counts, as they are held in a vector; the order of
    // the rules does not, as the map sorts them.
    const CssRules expectedCss = {
        {"body",
         {R"(font-family: "Segoe UI", sans-serif)", "background: #f5f7fa", "color: #333", "text-align: center",
          "padding-top: 5%"}},
        {".container", {"max-width: 700px", "margin: 0 auto"}},
        {".title", {"font-size: 24px", "margin-bottom: 20px"}},
        {".progress-bar",
         {"position: relative", "width: 100%", "height: 24px", "background: #e0e0e0", "border-radius: 12px",
          "overflow: hidden"}},
        {".progress-bar-fill",
         {"position: absolute", "height: 100%", "width: 30%",
          "background: linear-gradient(90deg, #4caf50 40%, #8bc34a 100%)", "animation: moveBar 1.2s linear infinite"}},
        {"@keyframes moveBar 0%", {"left: -30%"}},
        {"@keyframes moveBar 100%", {"left: 100%"}},
        {"textarea",
         {"width: 100%", "height: 300px", "margin-top: 24px", "font-family: monospace", "font-size: 14px",
          "background: #222", "color: #b9f", "border-radius: 8px", "border: 1px solid #888", "resize: vertical",
          "padding: 8px"}},
    };
    EXPECT_EQ(css, expectedCss);

    const Element* body = htmlElement.child("body");
    ASSERT_NE(body, nullptr);
    const std::vector<const Element*> bodyParts = elementsOf(*body);
    ASSERT_EQ(bodyParts.size(), 2u);
    EXPECT_EQ(bodyParts[0]->name, "div");
    EXPECT_EQ(bodyParts[0]->attribute("class"), "container");
    EXPECT_EQ(bodyParts[1]->name, "script");

    const std::vector<const Element*> parts = elementsOf(*bodyParts[0]);
    // At least three, since the hint that may follow depends on the image and is left to
    // expectState.
    ASSERT_GE(parts.size(), 3u);
    EXPECT_EQ(parts[0]->name, "div");
    const Element& bar = *parts[1];
    EXPECT_EQ(bar.name, "div");
    EXPECT_EQ(bar.attribute("class"), "progress-bar");
    ASSERT_EQ(bar.children.size(), 1u);
    const Element& fill = bar.children[0];
    EXPECT_EQ(fill.name, "div");
    EXPECT_EQ(fill.attribute("class"), "progress-bar-fill");
    EXPECT_EQ(fill.attribute("id"), "progress");
    EXPECT_TRUE(fill.children.empty());
    EXPECT_EQ(trim(fill.text), "");
    const Element& output = *parts[2];
    EXPECT_EQ(output.name, "textarea");
    EXPECT_EQ(output.attribute("id"), "output");
    EXPECT_TRUE(output.has("readonly"));
    // Not trimmed, unlike the progress bar's text: even a line break between the tags would fail
    // here.
    EXPECT_EQ(output.text, "");

    // Two timers, each after its comment: the output poll, then the backend check.
    const std::string& script = bodyParts[1]->text;
    // Collects where each piece first occurs; the positions ascend only if the pieces stand in the
    // script in the order listed. The 10 and 15 seconds in the script's comments are fixed text,
    // expected here although the delays are 1234 and 5678.
    std::vector<std::size_t> order;
    for (std::string_view piece :
         {"// 每 10 秒获取脚本输出", "fetch(\"/api/script_output\")", "getElementById(\"output\")",
          "output.scrollTop = output.scrollHeight", "// 每 15 秒检测后端", "fetch(\"/api/check_backend\")",
          "text.trim() === \"true\"", "location.reload()"}) {
        const std::size_t at = script.find(piece);
        ASSERT_NE(at, std::string::npos) << piece;
        order.push_back(at);
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(intervalDelays(script), (std::vector<std::string>{"1234", "5678"}));
    EXPECT_NE(script.find("output.value = text"), std::string::npos);
}

TEST_F(WaitingPage, FollowsTheDiskImageOnEveryCall)
{
    // Each pageFor call builds a new page object, so this first round shows only that a new object
    // sees the current state; the shared object below covers repeated calls on one.
    const std::string image = path("vorn_ova.qcow2");
    expectState(pageFor(image, 10000, 15000), false);
    createFile(image);
    expectState(pageFor(image, 10000, 15000), true);
    ::unlink(image.c_str());
    expectState(pageFor(image, 10000, 15000), false);

    // The page built once for the server follows the image all the same.
    const bootgate::web::WaitingPage shared({image, 10000, 15000});
    expectState(std::string(shared.initHTMLPage()), false);
    createFile(image);
    expectState(std::string(shared.initHTMLPage()), true);
    ::unlink(image.c_str());
    expectState(std::string(shared.initHTMLPage()), false);

    // Only whether the status query succeeds counts: an empty file or a
    // directory will do, and symbolic links are followed.
    std::ofstream{path("empty")};
    expectState(pageFor(path("empty"), 10000, 15000), true);
    fs::create_directory(path("directory"));
    expectState(pageFor(path("directory"), 10000, 15000), true);
    fs::create_symlink(path("empty"), path("link"));
    expectState(pageFor(path("link"), 10000, 15000), true);
}

TEST_F(WaitingPage, AnImageThatCannotBeStatedCountsAsAbsent)
{
    // The link itself exists but its target does not, so a status query that follows links fails.
    fs::create_symlink(path("nowhere"), path("dangling"));
    expectState(pageFor(path("dangling"), 10000, 15000), false);

    createFile(path("file"));
    expectState(pageFor(path("file") + "/vorn_ova.qcow2", 10000, 15000), false);  // ENOTDIR, even for root

    expectState(pageFor("", 10000, 15000), false);
}

TEST_F(WaitingPage, AnImageInADirectoryThatCannotBeSearchedCountsAsAbsent)
{
    // Root may search a directory whatever its permission bits, so the image would be found and
    // the expectation would not hold.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permission checks do not apply to root";
    }
    fs::create_directory(path("locked"));
    // Has to come before the permissions change, because creating a file also needs search
    // permission on the directory. What remains is read and write without execute, which denies
    // the lookup of names inside. TearDown relies on the name "locked" to undo this.
    createFile(path("locked") + "/vorn_ova.qcow2");
    fs::permissions(path("locked"), fs::perms::owner_read | fs::perms::owner_write);
    expectState(pageFor(path("locked") + "/vorn_ova.qcow2", 10000, 15000), false);
}

}  // namespace
}  // namespace bootgate::web
