/*
 * Runs the template page adapter and the tool page adapter over tiny in-memory pages and checks
 * the text that comes out. A test usually takes kPage or kTool, alters one piece with replaced(),
 * adapts the copy and then compares it whole or counts marks in it. outcome() turns a refusal into
 * its sentence, so passing and refusing calls are compared in the same way. The two adapters meet
 * in adapt_html, which hands a page carrying the tool marker to adapt_tool. The shared pages are
 * constants, so the tests need no order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "mockup_core/download_tool_bridge.h"
#include "mockup_core/mockup_html.h"
#include "mockup_core/package_fixtures.h"
#include "mockup_core/page_fixtures.h"

namespace kestrune::mockups {
namespace {

using fixtures::outcome;
using namespace fixtures::pages;

// Takes the text by value, so the shared page constants stay as they are. The replacement reaches
// every occurrence, so a piece passed here should stand once in the page unless several changes
// are wanted.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  return text::replace_all(text, from, to);
}

TEST(AdaptHtmlTest, TheSmallestPageComesOutExactlyAdapted) {
  // Comparing the whole page catches text that is lost, doubled or moved, which a search for
  // single marks would miss. The saving steps depend on each other: a result joins the xwSaving
  // chain and leaves null in its record, and the done branch awaits that chain, which is legal
  // only because the handler became async.
  const std::string expected =
      std::string("<!doctype html>\n<html lang=\"zh-CN\" data-xw-theme=\"dark\">\n<head>") + std::string(CSP_META) +
      "<title>T</title>" + std::string(THEME_CSS) + "</head>\n<body>\n<script>\n"
      "$('packName').textContent=pack.title;\n"
      "function start(){const direct=false;xwSaving=Promise.resolve();xwErrors=0;$('pickOutput').disabled=busy;}\n"
      "worker.onmessage=async e=>{const m=e.data;\n"
      "if(m.type==='result'){const savedBlob=m.blob;xwSaving=xwSaving.then(()=>xwSave(m.path,savedBlob))"
      ".catch(e=>{xwErrors++;log('保存失败：'+m.path+' '+e.message);});\n    "
      "const row=groupRows.get(m.folder),record={path:m.path,folder:m.folder,sceneId:m.sceneId,sequence:m.sequence,"
      "blob:null};results.push(record);}\n"
      "else if(m.type==='done'){await xwSaving;if(xwErrors){setStatus('处理结束，有 '+xwErrors+' 张保存失败，请检查输出目录。');"
      "finish();return;}setStatus('完成'+'，已保存到输出目录（未选择时为原图片文件夹）');finish();}\n  };\n" +
      std::string(BRIDGE_JS) + "\nwindow.ZEZBatchTest={};\n</script>\n</body>\n</html>\n";
  // No theme is passed, so this also pins "dark" as the default.
  EXPECT_EQ(adapt_html(kPage), expected);
  // Any theme text is written as it is; "$1" and backslashes stay literal.
  EXPECT_NE(adapt_html(kPage, "Light $1 \\0").find(R"(<html lang="zh-CN" data-xw-theme="Light $1 \0">)"),
            std::string::npos);
}

TEST(AdaptHtmlTest, TheBridgeScriptKeepsItsDeclarationsInOrder) {
  const std::vector<std::string_view> starts = {"\nasync function xwFiles(folder){", "\nasync function xwSave(path,blob){",
                                                "\nlet xwSaving=Promise.resolve(),xwErrors=0;\n",
                                                "\nwindow.addEventListener('kestrunehostready',"};
  // Each search starts at the beginning of the script, so it is the first occurrence that must not
  // lie before the previous one. The assertion inside the loop stops the test before npos could
  // become the next lower bound.
  size_t last = 0;
  for (std::string_view s : starts) {
    const size_t at = BRIDGE_JS.find(s);
    ASSERT_NE(at, std::string_view::npos) << s;
    EXPECT_GE(at, last) << s;
    last = at;
  }
  // The script is put directly before the test hook, so its own line breaks keep its first and
  // last declarations on lines of their own.
  EXPECT_EQ(BRIDGE_JS.front(), '\n');
  EXPECT_EQ(BRIDGE_JS.back(), '\n');
  for (std::string_view method : {"pick_inputs(folder)", "read_input(item.id)", "save_result(path,", "pick_output()",
                                  "theme()"})
    EXPECT_NE(BRIDGE_JS.find(std::string("window.kestruneHost.api.") + std::string(method)), std::string_view::npos)
        << method;
  // 23 is the length of this opening with both its line breaks, and 8 that of the closing tag, so
  // another id needs another number here.
  EXPECT_EQ(THEME_CSS.substr(0, 23), "\n<style id=\"xw-theme\">\n");
  EXPECT_EQ(THEME_CSS.substr(THEME_CSS.size() - 8), "</style>");
}

TEST(AdaptHtmlTest, EachOptionalAnchorOnlyGivesItsStepSomethingToChange) {
  struct Case {
    const char* anchor;      // taken out of the page
    std::string_view mark;   // what the step writes
  };
  const std::vector<Case> cases = {
      {"</head>", "<style id=\"xw-theme\">"},
      {"<html lang=\"zh-CN\">", "data-xw-theme=\""},
      {"const direct=$('mode').value==='folder';", "const direct=false;"},
      {"$('pickOutput').disabled=busy||$('mode').value!=='folder';", "$('pickOutput').disabled=busy;"},
      {"else if(m.type==='done'){setStatus(", "await xwSaving;"},
      {"'，可批量导出 ZIP 或文件夹'", "已保存到输出目录"},
      {"window.ZEZBatchTest={", "async function xwFiles("},
      {"<head>", "Content-Security-Policy"},
  };
  // The untouched page must show every mark first, otherwise its absence after hiding the anchor
  // would prove nothing.
  const std::string full = adapt_html(kPage);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.anchor);
    EXPECT_NE(full.find(c.mark), std::string::npos);
    // A blank inside the anchor (after its "=" for the test hook, whose
    // beginning the format check needs) hides it.
    const std::string anchor = c.anchor;
    // Position 1 turns "</head>" into "< /head>", and since each anchor begins with a one-byte
    // character no Chinese character is split. For the hook the blank lands before the brace:
    // "window.ZEZBatchTest= {" still satisfies the format check but no longer matches the bridge's
    // anchor.
    const size_t blank = anchor == "window.ZEZBatchTest={" ? anchor.size() - 1 : 1;
    std::string page = replaced(kPage, anchor, std::string(anchor).insert(blank, " "));
    std::string out;
    // The page must still be accepted, since a refusal would leave `out` empty and the search
    // below would pass for the wrong reason.
    ASSERT_EQ(outcome([&] { out = adapt_html(page); }), "");
    EXPECT_EQ(out.find(c.mark), std::string::npos);
  }
}

TEST(AdaptHtmlTest, SomeStepsChangeEveryOccurrenceAndTheOthersOnlyTheFirst) {
  struct Case {
    std::string anchor, mark;
    size_t changed;  // of two occurrences
    bool inserts = false;  // the step puts text beside the anchor and keeps it
  };
  const std::vector<Case> cases = {
      {kDirect, "const direct=false;", 2},
      {kOutputButton, "$('pickOutput').disabled=busy;", 2},
      {kWording, "'，已保存到输出目录（未选择时为原图片文件夹）'", 2},
      {"</head>", "<style id=\"xw-theme\">", 1, true},
      {"<html lang=\"zh-CN\">", "data-xw-theme=\"", 1},
      {"worker.onmessage=e=>", "worker.onmessage=async e=>", 1},
      {kResult, "const savedBlob=m.blob;", 1},
      {kDone, "await xwSaving;", 1},
      {"window.ZEZBatchTest={", "async function xwFiles(", 1, true},
      {"<head>", "Content-Security-Policy", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.anchor);
    // The page now holds the anchor twice, on two lines.
    const std::string page = replaced(kPage, c.anchor, c.anchor + "\n" + c.anchor);
    const std::string out = adapt_html(page);
    EXPECT_EQ(count(out, c.mark), c.changed);
    // An inserting step leaves both anchors standing, so only its mark tells how often it ran. A
    // rewriting step uses its anchor up: with 2 changed none is left, with 1 changed one is left.
    if (!c.inserts) {
      EXPECT_EQ(count(out, c.anchor), 2 - c.changed);
    }
  }
}

TEST(AdaptHtmlTest, TheThreeChecksRefuseWithTheirSentences) {
  struct Case {
    const char* name;
    std::string page;
    const char* message;
  };
  // Adds the text right after the body tag and keeps every anchor, so a refusal can come only from
  // the added text.
  auto with = [](std::string_view extra) { return replaced(kPage, "<body>", "<body>" + std::string(extra)); };
  // The checks read plain text, not parsed HTML, which is why a source in a comment, in a script
  // string or in a data-src attribute counts too. A frame name needs a word end, and the end of
  // the page is one. In the long s case the escape takes exactly four digits, so the following "c"
  // stays a letter. The last case lacks everything, which shows that the source check comes before
  // the format check.
  const std::vector<Case> cases = {
      {"script source", with(R"(<script src="a.js"></script>)"), MSG_NOT_SELF_CONTAINED},
      {"odd case and blanks", with("<ScRiPt type=\"module\" SRC \n = 'a.js'>"), MSG_NOT_SELF_CONTAINED},
      {"source on the next line", with("<script\ndefer\nsrc=a.js>"), MSG_NOT_SELF_CONTAINED},
      {"inside a comment", with("<!-- <script src=\"old.js\"></script> -->"), MSG_NOT_SELF_CONTAINED},
      {"inside a script string", with("<script>const s='<SCRIPT async src=x>';</script>"), MSG_NOT_SELF_CONTAINED},
      {"a data-src attribute", with("<script data-src=\"x\">"), MSG_NOT_SELF_CONTAINED},
      {"long s folds to s", with("<\u017Fcript src=x>"), MSG_NOT_SELF_CONTAINED},
      {"iframe", with("<iframe></iframe>"), MSG_NOT_SELF_CONTAINED},
      {"IFRAME at the end", kPage + "<IFRAME", MSG_NOT_SELF_CONTAINED},
      {"no pack title", replaced(kPage, "$('packName').textContent=pack.title", ""), MSG_PAGE_FORMAT},
      {"no handler", replaced(kPage, "worker.onmessage=e=>", "worker.onmessage=(e)=>"), MSG_PAGE_FORMAT},
      {"no test hook", replaced(kPage, "window.ZEZBatchTest=", "window.Other="), MSG_PAGE_FORMAT},
      {"no result statement", replaced(kPage, "blob:m.blob}", "blob:m.blob }"), MSG_SAVE_INTERFACE},
      {"external script and no format", "<script src=x>", MSG_NOT_SELF_CONTAINED},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome([&] { adapt_html(c.page); }), c.message) << c.name;

  // Scripts without a source and words that only begin like a frame pass.
  for (const std::string& page : {with("<script>const src = 1;</script>"), with("<script type=\"x\">src=1</script>"),
                                  with("<iframes>"), with("<i frame>")})
    EXPECT_EQ(outcome([&] { adapt_html(page); }), "") << page;
}

TEST(AdaptHtmlTest, AnAdaptedPageIsRefusedAsNotOfTheFormat) {
  // The first pass rewrites the handler to "async e=>", and the format check looks for the plain
  // form, so a template page can be adapted only from its unadapted text. Tool pages differ: they
  // may be adapted again.
  const std::string once = adapt_html(kPage);
  EXPECT_EQ(outcome([&] { adapt_html(once); }), MSG_PAGE_FORMAT);
  // A test hook without its object literal passes and gets no bridge.
  const std::string out = adapt_html(replaced(kPage, "window.ZEZBatchTest={};", "window.ZEZBatchTest=makeHook();"));
  // The format check asks for the hook only up to its "=", while the bridge step also needs the
  // brace.
  EXPECT_EQ(out.find("xwFiles"), std::string::npos);
}

TEST(AdaptHtmlTest, ReplacementsAreLiteral) {
  const std::string page = replaced(kPage, "<body>", "<body><p>$& $1 $$ \\1 \\\\</p>");
  const std::string out = adapt_html(page);
  EXPECT_NE(out.find("<p>$& $1 $$ \\1 \\\\</p>"), std::string::npos);
  // One is the page's own; a second would be a replacement pattern that a step wrote out
  // unexpanded.
  EXPECT_EQ(count(out, "$&"), 1u);
}

// ---- tool pages --------------------------------------------------------------

const std::string kDownload = "function download(data,name,type){const a=document.createElement('a');a.download=name;"
                              "a.href=URL.createObjectURL(new Blob([data],{type}));a.click();}function stem(n){return n}";
// Holds what the tool adapter asks for: the marker, a SingleLine.convert call and the download
// function with its exact parameter list. It is built from kDownload, which must therefore stay
// defined above it.
const std::string kTool = std::string("<!doctype html>\n<html lang=\"zh-CN\">\n<head>") + std::string(download_tool_bridge::MARKER) +
                          "<title>单线</title></head>\n<body><div class=\"toolbar\"></div>\n<script>\n"
                          "const SingleLine={convert(b){return b}};const out=SingleLine.convert(1);\n" + kDownload + "\n</script>\n</body>\n</html>\n";
// The follower "function stem" belongs to the matched text and comes out unchanged; only the body
// of download is exchanged.
const std::string kRerouted = "function download(data,name,type){return xwToolSave(data,name,type)}function stem(n){return n}";

TEST(AdaptToolTest, AToolPageComesOutExactlyAdapted) {
  const std::string expected =
      std::string("<!doctype html>\n<html data-xw-theme=\"dark\" lang=\"zh-CN\">\n<head>") + std::string(download_tool_bridge::MARKER) +
      "<title>单线</title>" + std::string(download_tool_bridge::CSS) + "</head>\n<body><div class=\"toolbar\"></div>\n<script>\n"
      "const SingleLine={convert(b){return b}};const out=SingleLine.convert(1);\n" + kRerouted + "\n</script>\n</body>\n" + std::string(download_tool_bridge::BRIDGE) +
      "</html>\n";
  // adapt_tool returns an optional, and an empty one equals no string, so this also proves that
  // the page was recognised.
  EXPECT_EQ(adapt_tool(kTool), expected);
  // The template adapter hands tool pages over whole.
  EXPECT_EQ(adapt_html(kTool, "dark"), expected);
  EXPECT_EQ(download_tool_bridge::CSS.substr(0, 27), "<style id=\"xw-tool-theme\">\n");
  EXPECT_EQ(download_tool_bridge::CSS.substr(download_tool_bridge::CSS.size() - 9), "\n</style>");
}

TEST(AdaptToolTest, APageWithoutTheMarkerGivesNothing) {
  // The marker is looked for first: without it even an external script brings an empty result and
  // no refusal. A marker of another version counts as none.
  EXPECT_FALSE(adapt_tool("<script src=x></script> SingleLine.convert"));
  EXPECT_FALSE(adapt_tool(replaced(kTool, "singleline-v1", "singleline-v2")));
  EXPECT_EQ(outcome([] { adapt_html("<html><head></head></html>"); }), MSG_PAGE_FORMAT);
}

TEST(AdaptToolTest, AdaptingTwiceEqualsOnceAndTheRunTimeStepIsStable) {
  for (const char* theme : {"dark", "light"}) {
    const std::string once = *adapt_tool(kTool, theme);
    // The second pass meets its own stylesheet, attribute, rerouted download and bridge, and must
    // neither double nor shift them.
    EXPECT_EQ(*adapt_tool(once, theme), once);
    EXPECT_EQ(runtime_tool(once, theme), once);
    EXPECT_EQ(count(once, "XWDownloadToolReady"), 1u);
  }
  // Switching the theme only switches the attribute.
  const std::string dark = *adapt_tool(kTool, "dark");
  EXPECT_EQ(runtime_tool(dark, "light"), replaced(dark, "data-xw-theme=\"dark\"", "data-xw-theme=\"light\""));
}

TEST(AdaptToolTest, OnlyExactlyLightIsTheLightTheme) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"light", "light"}, {"Light", "dark"}, {"", "dark"}, {" light", "dark"}, {"dark", "dark"}, {"blue", "dark"}};
  for (const auto& [theme, attribute] : cases) {
    const std::string out = *adapt_tool(kTool, theme);
    EXPECT_NE(out.find(std::string("<html data-xw-theme=\"") + attribute + "\" lang"), std::string::npos) << theme;
    EXPECT_EQ(count(out, "data-xw-theme=\""), 1u) << theme;
  }
}

TEST(AdaptToolTest, ADownloadItCannotMatchStaysThePagesOwnWhileTheBridgeGoesIn) {
  // Both variants keep the parameter list, so the format check passes, but each puts a line break
  // where the reroute expects none: before the closing brace, or between that brace and the next
  // function.
  const std::string multi_line = replaced(kDownload, "a.click();}", "a.click();\n}");
  const std::string other_follower = replaced(kDownload, "}function stem", "}\nfunction stem");
  for (const std::string& download : {multi_line, other_follower}) {
    const std::string out = *adapt_tool(replaced(kTool, kDownload, download));
    EXPECT_NE(out.find(download), std::string::npos);
    EXPECT_EQ(out.find("return xwToolSave"), std::string::npos);
    EXPECT_EQ(count(out, download_tool_bridge::BRIDGE), 1u);
  }
  // A second download on one line is matched when the first cannot be.
  const std::string two = replaced(kTool, kDownload, multi_line + "\n" + kDownload);
  // The search goes on past a download it cannot match instead of giving up at the first.
  const std::string out = *adapt_tool(two);
  EXPECT_NE(out.find(multi_line + "\n" + kRerouted), std::string::npos);
}

TEST(AdaptToolTest, TheBridgeGoesBeforeEveryClosingHtmlAndNowhereWithoutOne) {
  // The closing tag inside a script string counts as well, because the step works on text; hence
  // two bridges below.
  const std::string two = replaced(kTool, "</script>", "const tail='</html>';</script>");
  const std::string out = *adapt_tool(two);
  EXPECT_EQ(count(out, download_tool_bridge::BRIDGE), 2u);
  EXPECT_NE(out.find(std::string(download_tool_bridge::BRIDGE) + "</html>';"), std::string::npos);

  const std::string none = *adapt_tool(replaced(kTool, "</html>", ""));
  EXPECT_EQ(none.find(download_tool_bridge::BRIDGE), std::string::npos);
  EXPECT_NE(none.find(kRerouted), std::string::npos);
}

TEST(AdaptToolTest, TheRunTimeStepReplacesOldStylesheetsAndTheFirstThemeAttribute) {
  // Three leftovers at once: a stylesheet over several lines in the head, a theme value with a
  // blank in it, and a stylesheet behind the closing html tag, so the removal has to cover the
  // whole text.
  std::string page = replaced(kTool, "<title>", "<style id=\"xw-tool-theme\">\nold\n</style><title>");
  page = replaced(page, "<html lang", "<html data-xw-theme=\"x y\" lang");
  page += "<style id=\"xw-tool-theme\">other version</style>";
  const std::string out = runtime_tool(page, "light");
  // This search would also hit a word such as "bold", so the current tool stylesheet must not
  // contain one.
  EXPECT_EQ(out.find("old"), std::string::npos);
  EXPECT_EQ(out.find("other version"), std::string::npos);
  EXPECT_EQ(count(out, "<style id=\"xw-tool-theme\">"), 1u);
  EXPECT_NE(out.find("<html data-xw-theme=\"light\" lang=\"zh-CN\">"), std::string::npos);
  // No html start tag and no head: the attribute goes and nothing comes in.
  EXPECT_EQ(runtime_tool("<body data-xw-theme=\"dark\"><style id=\"xw-tool-theme\">x</style>", "light"), "<body>");
  // "<html" must end a word.
  EXPECT_EQ(runtime_tool("<htmlx><html>", "dark"), "<htmlx><html data-xw-theme=\"dark\">");
}

TEST(AdaptToolTest, ToolRefusalsPassThroughTheTemplateAdapter) {
  // The third page still defines convert inside SingleLine, but the check wants the call written
  // with a dot. In the fourth, two blanks in the parameter list are enough for a refusal, unlike
  // an odd function body, which is merely left alone.
  const std::vector<std::pair<std::string, const char*>> cases = {
      {replaced(kTool, "<body>", "<body><script src=\"x.js\"></script>"), MSG_TOOL_OFFLINE},
      {replaced(kTool, "<body>", "<body><IFRAME srcdoc=x>"), MSG_TOOL_OFFLINE},
      {replaced(kTool, "SingleLine.convert", "SingleLine.change"), MSG_TOOL_FORMAT},
      {replaced(kTool, "function download(data,name,type)", "function download(data, name, type)"), MSG_TOOL_FORMAT},
  };
  for (const auto& [page, message] : cases) {
    EXPECT_EQ(outcome([&] { adapt_tool(page); }), message);
    EXPECT_EQ(outcome([&] { adapt_html(page); }), message);
  }
}

}  // namespace
}  // namespace kestrune::mockups
