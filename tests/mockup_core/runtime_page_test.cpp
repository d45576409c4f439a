/*
 * Exercises the last steps a mockup page goes through before it is shown. Template pages start as
 * a synthetic fixture, pass through adapt_html, and then go to runtime_html, which sets the theme,
 * refreshes the style blocks, drops the tab hint and runs apply_reliability over the page's
 * scripts. The patch finds its entries by exact text, so most tests change one spot of an adapted
 * page and look at whether it is patched, returned as it was, or refused with a TemplateRejection.
 * prepare_runtime_assets is tested separately on small hand-built pages: it moves base64 models
 * and backgrounds out of the page into a map keyed by URL path. Every test builds its own page, so
 * the order of the tests does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64_decode.h"
#include "core/error.h"
#include "mockup_core/download_tool_bridge.h"
#include "mockup_core/mockup_html.h"
#include "mockup_core/mockup_package.h"
#include "mockup_core/mockup_reliability.h"
#include "mockup_core/page_fixtures.h"
#include "mockup_core/runtime_assets.h"
#include "mockup_core/runtime_page.h"

namespace kestrune::mockups {
namespace {

using namespace fixtures::pages;

// The page most tests start from. The adapting step has to come first: the unadapted fixture is
// refused with MSG_FILES_ENTRY, as the refusal table below shows.
std::string adapted_template() { return adapt_html(synthetic("zez_template.html")); }

// Turns a refusal into its message so a table can compare it. A page that is accepted gives the
// empty string, and any other exception type passes through and fails the test.
std::string rejection(const std::string& page) {
  try {
    apply_reliability(page);
  } catch (const TemplateRejection& e) {
    return e.message();
  }
  return "";
}

TEST(RuntimeHtmlTest, RunningOverItsOwnResultChangesOnlyTheTheme) {
  const std::string page = adapted_template();
  const std::string once = runtime_html(page);
  EXPECT_EQ(runtime_html(once), once);
  EXPECT_EQ(count(once, THEME_CSS), 1u);
  EXPECT_EQ(count(once, RUNTIME_CSS), 1u);
  EXPECT_EQ(count(once, RELIABLE_MARKER), 1u);
  EXPECT_EQ(count(once, "data-xw-theme=\""), 1u);
  EXPECT_NE(once.find(R"(<html data-xw-theme="dark" lang="zh-CN">)"), std::string::npos);
  // Marker and styles stand together before the end of the head.
  EXPECT_NE(once.find(std::string(RELIABLE_MARKER) + std::string(THEME_CSS) + std::string(RUNTIME_CSS) + "</head>"),
            std::string::npos);
  EXPECT_EQ(once.find("后台任务期间"), std::string::npos);
  // The shorter text of the next check is contained in this longer one, so the counts 1 and 2
  // together mean one image with lazy loading and exactly one without it.
  EXPECT_EQ(count(once, "img.loading='lazy';img.decoding='async';img.src=s.previewHD||s.thumbnail;"), 1u);
  EXPECT_EQ(count(once, "img.src=s.previewHD||s.thumbnail;"), 2u);

  // The first call named no theme and came out dark. Only the exact word "light" selects the light
  // theme; other case, a trailing blank, an empty or an unknown name all give the dark page again,
  // byte for byte.
  std::string light = runtime_html(once, "light");
  EXPECT_NE(light.find(R"(<html data-xw-theme="light" lang="zh-CN">)"), std::string::npos);
  EXPECT_EQ(runtime_html(light, "dark"), once);
  for (const char* theme : {"Light", "light ", "", "dark", "blue"})
    EXPECT_EQ(runtime_html(light, theme), once) << theme;
}

TEST(RuntimeHtmlTest, OldStyleBlocksOfAnyContentAreReplacedByFreshOnes) {
  std::string page = adapted_template();
  // Both blocks are put in before the first runtime_html call, one with line breaks in its content
  // and one without. They must be recognised by their id and not by what they contain, or stale
  // rules would stay beside the new ones.
  page.insert(page.find("</head>"), "<style id=\"xw-runtime-fix\">\nold{}\n</style><style id=\"xw-theme\">x</style>");
  const std::string out = runtime_html(page);
  EXPECT_EQ(out.find("old{}"), std::string::npos);
  EXPECT_EQ(count(out, "<style id=\"xw-theme\">"), 1u);
  EXPECT_EQ(count(out, "<style id=\"xw-runtime-fix\">"), 1u);
}

// The kept cases mark the limits of the match: the tag name is compared in lower case, an element
// nested in the paragraph rules it out, and "<pre" must not pass for "<p". Among the removed ones,
// the '<' inside a quoted attribute must not end the tag early.
TEST(RuntimeHtmlTest, TheTabHintGoesInEveryFormButAnUppercaseParagraph) {
  struct Case {
    std::string hint;
    bool removed;
  } cases[] = {
      {"<p class=\"quiet\">后台任务期间请保持本工具标签页打开，切换标签页不影响生成。</p>", true},
      {"<p>\n  后台任务期间保持本工具标签页打开</p>", true},
      {"<p data-x='a<b'>后台任务期间保持本工具标签页打开。</p>", true},
      {"<P>后台任务期间请保持本工具标签页打开</P>", false},
      {"<p>后台任务期间请保持本工具标签页打开<b>!</b></p>", false},
      {"<pre>后台任务期间请保持本工具标签页打开</pre>", false},
  };
  for (const Case& c : cases) {
    // Not a template page: every step but the patch still runs.
    const std::string page = "<html><head></head><body>" + c.hint + "<p>留下</p></body></html>";
    const std::string out = runtime_html(page);
    // Compares two booleans: the hint being absent from the output has to equal what the case
    // expects, so one line covers both removal and keeping.
    EXPECT_EQ(out.find(c.hint) == std::string::npos, c.removed) << c.hint;
    EXPECT_NE(out.find("<p>留下</p>"), std::string::npos);
  }
}

TEST(RuntimeHtmlTest, AToolPageGetsOnlyTheToolTheme) {
  // The tool is adapted as dark and then asked for as light, so the result also depends on
  // runtime_html passing the new theme on to runtime_tool.
  const std::string tool = *adapt_tool(synthetic("singleline_tool.html"), "dark");
  const std::string out = runtime_html(tool, "light");
  EXPECT_EQ(out, runtime_tool(tool, "light"));
  EXPECT_EQ(out.find("xw-runtime-fix"), std::string::npos);
  EXPECT_EQ(out.find("xw-reliable-v1"), std::string::npos);
}

TEST(RuntimeHtmlTest, APatchRefusalFailsTheCall) {
  std::string page = adapted_template();
  // Both words are 16 characters long, and only the first occurrence is changed. That is enough
  // for the worker not to be found, and runtime_html lets the refusal out instead of returning a
  // half-prepared page.
  page.replace(page.find("backgroundWorker"), 16, "foregroundWorker");
  try {
    runtime_html(page);
    FAIL();
  } catch (const TemplateRejection& e) {
    EXPECT_EQ(e.message(), MSG_NO_WORKER);
  }
}

TEST(ReliabilityTest, ThePatchReplacesEveryEntryOnceAndMarksThePage) {
  const std::string page = adapted_template();
  const std::string out = apply_reliability(page);
  // The first run leaves its marker in the page, and a second run over a marked page must change
  // nothing; otherwise the inserted code would be declared twice.
  EXPECT_EQ(apply_reliability(out), out);
  for (std::string_view added : {WORKER_RUN, FILES, SAVE, RESULT, RELIABLE_MARKER}) EXPECT_EQ(count(out, added), 1u);
  // A count of one for each signature shows that the patch's functions took the place of the
  // page's own instead of being added next to them.
  EXPECT_EQ(count(out, "async function run(job)"), 1u);
  EXPECT_EQ(count(out, "async function xwFiles(folder)"), 1u);
  EXPECT_EQ(count(out, "async function xwSave(path,blob)"), 1u);
  EXPECT_EQ(count(out, "else if(m.type==='result')"), 1u);
  // The worker fetches its input, and the acknowledgement is consumed first.
  EXPECT_NE(out.find("async function texture(file){if(file&&file.xwUrl){"), std::string::npos);
  EXPECT_NE(out.find("self.onmessage=e=>{const m=e.data;if(m&&m.type==='xwSaved')"), std::string::npos);
  // Inserted worker code stays inside the worker script.
  const size_t worker_end = out.find("</script>", out.find("id=\"backgroundWorker\""));
  // Both positions are measured against the end of the worker script: the acknowledgement variable
  // belongs to the worker, the saved counter to the page script after it. The two run in separate
  // scopes, so code on the wrong side would not see its variables.
  EXPECT_LT(out.find("let xwAck=null;"), worker_end);
  EXPECT_GT(out.find("let xwSavedCount=0;"), worker_end);
  EXPECT_NE(out.find("begin_batch(plans.map(p=>({folder:p.folder,id:p.file.xwId})))"), std::string::npos);
  EXPECT_NE(out.find("log('后台任务开始，逐张读取并确认保存。');"), std::string::npos);
  EXPECT_NE(out.find("plans.slice(0,100).map("), std::string::npos);
  EXPECT_NE(out.find("while($('log').children.length>1500)"), std::string::npos);
  EXPECT_NE(out.find("finish();}\n  };"), std::string::npos);
  EXPECT_EQ(out.find("await xwSaving"), std::string::npos);
}

// Two ways to be passed over without a refusal. The marker id alone is enough, even with no head
// or worker around it. The second page has a worker with a run function but none of the other
// entries, and it is still returned as it stands and not rejected.
TEST(ReliabilityTest, PagesOutsideThePatchComeBackUnchanged) {
  const std::string marked = "<meta id=\"xw-reliable-v1\">anything";
  EXPECT_EQ(apply_reliability(marked), marked);
  const std::string no_test_hook = "<script id=\"backgroundWorker\">async function run(job){}</script>";
  EXPECT_EQ(apply_reliability(no_test_hook), no_test_hook);
}

TEST(ReliabilityTest, EveryRefusalCarriesItsMessage) {
  const std::string page = adapted_template();
  // Gives a fresh copy of the page with the first occurrence of one text replaced, so each case
  // breaks a single entry and the others stay intact. The expectation names a text the fixture no
  // longer has, before replace throws on the npos position.
  auto without = [&](std::string_view from, std::string_view to) {
    std::string p = page;
    const size_t at = p.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    p.replace(at, from.size(), to);
    return p;
  };
  // The entries are matched to the character: parentheses around the arrow function's parameter,
  // var for let, or a missing line break before the closing brace are each enough for a refusal.
  struct Case {
    std::string page;
    const char* message;
  } cases[] = {
      {without("id=\"backgroundWorker\"", "id=\"other\""), MSG_NO_WORKER},
      {without("async function run(job)", "async function go(job)"), MSG_WORKER_PROTOCOL},
      {without("self.onmessage=e=>", "self.onmessage=(e)=>"), MSG_WORKER_PROTOCOL},
      {without("async function xwFiles(folder){", "async function xwPick(folder){"), MSG_FILES_ENTRY},
      {without("async function xwSave(path,blob){", "async function xwStore(path,blob){"), MSG_FILES_ENTRY},
      {without("let xwSaving=", "var xwSaving="), MSG_SAVE_ENTRY},
      {without("else if(m.type==='inputError')", "else if(m.type==='inputFailure')"), MSG_RESULT_ENTRY},
      {without("finish();}\n  };", "finish();}};"), MSG_DONE_ENTRY},
      // A page whose bridge script never went in.
      {synthetic("zez_template.html"), MSG_FILES_ENTRY},
  };
  for (const Case& c : cases) EXPECT_EQ(rejection(c.page), c.message) << c.message;
}

TEST(ReliabilityTest, WorkerTagsInEitherQuotesWithOtherAttributesAreFound) {
  const std::string page = adapted_template();
  for (const char* tag : {"<script type=\"text/js-worker\" id='backgroundWorker'>",
                          "<script id=\"backgroundWorker\" data-x=\"1\" type=\"text/js-worker\">"}) {
    std::string p = page;
    const size_t at = p.find("<script id=\"backgroundWorker\" type=\"text/js-worker\">");
    ASSERT_NE(at, std::string::npos);
    p.replace(at, std::string_view("<script id=\"backgroundWorker\" type=\"text/js-worker\">").size(), tag);
    const std::string out = apply_reliability(p);
    EXPECT_EQ(count(out, WORKER_RUN), 1u) << tag;
    // The end tag is searched from the rewritten worker tag onwards, so this holds only if the new
    // run function was placed inside that script and not in a later one. A missing function would
    // give npos, the largest value, and fail as well.
    EXPECT_LT(out.find(WORKER_RUN), out.find("</script>", out.find(tag)));
  }
}

TEST(ReliabilityTest, AHandlerBeforeRunKeepsThePagesRun) {
  std::string page = adapted_template();
  // Takes the whole handler line with its line break and moves it ahead of texture. The insert
  // position is looked up after the erase, because erasing shifts everything behind it. With the
  // handler in front, the page keeps its own run function, yet the rest of the patch still goes
  // in.
  const size_t handler = page.find("self.onmessage=e=>");
  const size_t handler_end = page.find('\n', handler);
  const std::string line = page.substr(handler, handler_end - handler + 1);
  page.erase(handler, line.size());
  page.insert(page.find("async function texture(file){"), line);
  const std::string out = apply_reliability(page);
  EXPECT_EQ(out.find(WORKER_RUN), std::string::npos);
  EXPECT_NE(out.find(RESULT), std::string::npos);
}

TEST(ReliabilityTest, DollarsAndBackslashesOfThePageStayAsTheyStand) {
  std::string page = adapted_template();
  const std::string odd = "const odd='$& $1 $$ \\\\ \\1';";
  page.insert(page.find("async function xwFiles(folder){"), odd);
  page.insert(page.find("async function texture(file){"), odd);
  const std::string out = apply_reliability(page);
  EXPECT_EQ(count(out, odd), 2u);
  // The patch's own texts keep theirs too.
  EXPECT_NE(out.find("join('\\n')+(plans.length>100?'\\n…其余 '"), std::string::npos);
}

// Only the marker depends on the end of the head. Without that tag the script entries are still
// replaced, and the page is not refused.
TEST(ReliabilityTest, APageWithoutHeadEndIsPatchedWithoutMarker) {
  std::string page = adapted_template();
  page.replace(page.find("</head>"), 7, "</xhead>");
  const std::string out = apply_reliability(page);
  EXPECT_EQ(out.find("xw-reliable-v1"), std::string::npos);
  EXPECT_EQ(count(out, RESULT), 1u);
}

// ---- Run-time assets ----

std::string pack_page(const std::string& pack, bool lazy = true) {
  // The pack text is pasted in unchecked, directly after the equals sign, so a test can pass
  // broken JSON or a leading blank. With lazy set the page carries both background anchors,
  // createImageBitmap and imageFrom; without it, neither.
  return std::string("<head><meta content=\"img-src data: blob:; x\"></head><script>const INITIAL_PACK=") + pack +
         ";\nconst packed=b64bytes(s.model),stream=1;" +
         (lazy ? "createImageBitmap(dataBlob(s.background));imageFrom(scene.background);" : "") + "</script>";
}

TEST(RuntimeAssetsTest, ModelsAndBackgroundsMoveIntoTheMap) {
  const std::string page = pack_page(
      R"({"format":"round-tablecloth-pack-v2", "title":"桌布 \u00e9","scenes":[)"
      R"({"model":"AAEC","background":"data:image/png;base64,/w==","thumbnail":"t0"},)"
      R"({"model":"","background":"https://x/y.png","thumbnail":"t1"}]} ; tail)");
  // Each key is the base path, the kind and the scene's index. AAEC decodes to the bytes 0, 1, 2
  // and /w== to 0xff. An empty model still gets an entry with no bytes, while a background that is
  // an ordinary link stays in the page and gets none, which makes three entries for two scenes.
  const auto [out, assets] = prepare_runtime_assets(page, "/k/page");
  ASSERT_EQ(assets.size(), 3u);
  // The explicit length is needed because the first byte is zero; a plain literal would end there
  // and compare as empty.
  EXPECT_EQ(assets.at("/k/page/model/0"), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(assets.at("/k/page/background/0"), "\xff");
  EXPECT_EQ(assets.at("/k/page/model/1"), "");
  EXPECT_NE(out.find(R"(const INITIAL_PACK={"format":"round-tablecloth-pack-v2","title":"桌布 é","scenes":[)"
                     R"({"model":"AA==","background":"t0","thumbnail":"t0","xwModelUrl":"/k/page/model/0",)"
                     R"("xwBackgroundUrl":"/k/page/background/0"},)"
                     R"({"model":"AA==","background":"https://x/y.png","thumbnail":"t1",)"
                     R"("xwModelUrl":"/k/page/model/1"}]} ; tail)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("const packed=s.xwModelUrl?new Uint8Array("), std::string::npos);
  EXPECT_NE(out.find("imageFrom(scene.xwBackgroundUrl||scene.background)"), std::string::npos);
  // The images now come from a URL of the page's own origin, which the content policy would block
  // without 'self'.
  EXPECT_NE(out.find("img-src 'self' data: blob:;"), std::string::npos);
  // The rewritten anchor makes a second call a no-op.
  const auto again = prepare_runtime_assets(out, "/k/page");
  EXPECT_EQ(again.first, out);
  EXPECT_TRUE(again.second.empty());

  // With an absolute base the page gets the full URL, but the map key keeps only the path.
  const auto absolute = prepare_runtime_assets(page, "http://127.0.0.1:9/tok/a");
  EXPECT_EQ(absolute.second.count("/tok/a/model/0"), 1u);
  EXPECT_NE(absolute.first.find(R"("xwModelUrl":"http://127.0.0.1:9/tok/a/model/0")"), std::string::npos);
}

// A pack of another format, without a format, or that is not an object is left alone and raises no
// error. The last page shows that the result is all or nothing: the first scene's model could be
// moved, but the second one's number cancels it.
TEST(RuntimeAssetsTest, PagesThatAreNotEligibleComeBackUnchanged) {
  const std::string pages[] = {
      "<script>const INITIAL_PACK={};</script>",
      pack_page(R"({"format":"round-tablecloth-pack-v1","scenes":[{"model":"AA=="}]})"),
      pack_page(R"({"scenes":[{"model":"AA=="}]})"),
      pack_page(R"([1,2])"),
      // A scene without a text model drops what earlier scenes moved.
      pack_page(R"({"format":"round-tablecloth-pack-v2","scenes":[{"model":"AAEC"},{"model":5}]})", false),
  };
  for (const std::string& page : pages) {
    const auto [out, assets] = prepare_runtime_assets(page, "/a");
    EXPECT_EQ(out, page);
    EXPECT_TRUE(assets.empty());
  }
}

TEST(RuntimeAssetsTest, OneBackgroundAnchorKeepsBackgroundsInline) {
  std::string page = pack_page(
      R"({"format":"round-tablecloth-pack-v2","scenes":[{"model":"AA==","background":"data:image/png;base64,/w=="}]})",
      false);
  // Adds one of the two background anchors. Backgrounds move only when both are there, so the
  // single asset is the model, the image data stays inline and the content policy is not widened.
  // The scene needs no thumbnail here, since none has to stand in for a moved background.
  page += "imageFrom(scene.background)";
  const auto [out, assets] = prepare_runtime_assets(page, "/a/b");
  EXPECT_EQ(assets.size(), 1u);
  EXPECT_NE(out.find("data:image/png;base64,/w=="), std::string::npos);
  EXPECT_NE(out.find("img-src data: blob:;"), std::string::npos);
  // No scenes at all: still written back compactly, still patched.
  const auto empty = prepare_runtime_assets(pack_page(R"({"format": "round-tablecloth-pack-v2", "scenes": {}})"), "/a");
  EXPECT_TRUE(empty.second.empty());
  EXPECT_NE(empty.first.find(R"(INITIAL_PACK={"format":"round-tablecloth-pack-v2","scenes":{}};)"), std::string::npos);
  EXPECT_NE(empty.first.find("s.xwModelUrl?"), std::string::npos);
}

// Unlike the pages passed over above, these name the right format or cannot be parsed at all, and
// they throw. With both background anchors present, a scene must have a text background, and a
// moved one needs a thumbnail to replace it. The last pack nests 100000 arrays and must end in an
// Error, not in an exhausted stack.
TEST(RuntimeAssetsTest, BrokenPacksFailTheCall) {
  const std::string packs[] = {
      R"( {"format":"round-tablecloth-pack-v2","scenes":[]})",  // a blank before the brace
      R"({"format":"round-tablecloth-pack-v2","scenes":[)",     // never ends
      R"({"format":"round-tablecloth-pack-v2","scenes":"x"})",
      R"({"format":"round-tablecloth-pack-v2","scenes":[1]})",
      R"({"format":"round-tablecloth-pack-v2","scenes":[{"model":"AA=","background":"x","thumbnail":"t"}]})",
      R"({"format":"round-tablecloth-pack-v2","scenes":[{"model":"A A=","background":"x","thumbnail":"t"}]})",
      R"({"format":"round-tablecloth-pack-v2","scenes":[{"model":"AA==","background":"data:image/png;base64,A*=="}]})",
      R"({"format":"round-tablecloth-pack-v2","scenes":[{"model":"AA=="}]})",
      R"({"format":"round-tablecloth-pack-v2","scenes":[{"model":"AA==","background":3}]})",
      R"({"format":"round-tablecloth-pack-v2","scenes":[{"model":"AA==","background":"data:image/png;base64,/w=="}]})",
      std::string(100000, '[') + std::string(100000, ']'),
  };
  for (const std::string& pack : packs) EXPECT_THROW(prepare_runtime_assets(pack_page(pack), "/a"), Error) << pack.substr(0, 80);
}

TEST(RuntimeAssetsTest, StrictBase64RefusesWhatTheLenientReaderForgives) {
  EXPECT_EQ(*base64_decode_strict("aGk="), "hi");
  // Empty input is a success with no bytes, which callers must keep apart from the empty result
  // that means a refusal. A scene with an empty model depends on this.
  EXPECT_EQ(*base64_decode_strict(""), "");
  for (const char* bad : {"aGk", "aG=k", "aGk=\n", "a===", "aGk*", "aGk==="}) EXPECT_FALSE(base64_decode_strict(bad)) << bad;
}

// A page the size of a real pack: nothing recurses per character and nothing
// backtracks over the whole text.
TEST(RuntimeAssetsTest, AFiftyMegabytePageIsPreparedWhole) {
  std::string page = adapted_template();
  const std::string big(50u << 20, 'A');
  // The 9 is the length of "model":" with its quotes and colon, so the position is the first
  // character of the value, and the replacement runs up to the closing quote.
  const size_t model = page.find("\"model\":\"") + 9;
  page.replace(model, page.find('"', model) - model, big);
  const auto [moved, assets] = prepare_runtime_assets(page, "/t/p");
  // 52428800 characters divide evenly by four, so the text is valid without padding and decodes to
  // 39321600 bytes.
  EXPECT_EQ(assets.at("/t/p/model/0").size(), big.size() / 4 * 3);
  // The big value must be gone from the page, leaving less than 4096 characters for the URLs and
  // rewritten script that take its place.
  EXPECT_LT(moved.size(), page.size() - big.size() + 4096);
  const std::string shown = runtime_html(page);
  EXPECT_EQ(count(shown, RELIABLE_MARKER), 1u);
  EXPECT_EQ(shown.size(), runtime_html(shown).size());
}

}  // namespace
}  // namespace kestrune::mockups
