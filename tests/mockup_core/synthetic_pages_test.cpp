#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mockup_core/download_tool_bridge.h"
#include "mockup_core/mockup_html.h"
#include "mockup_core/package_fixtures.h"
#include "mockup_core/page_archive.h"
#include "mockup_core/page_fixtures.h"

namespace kestrune::mockups {
namespace {

namespace fs = std::filesystem;
using namespace fixtures::pages;

// Every script element opens and closes, and no script holds another's tags.
void expect_scripts_balanced(const std::string& page) {
  size_t opened = 0;
  // Searching again from at + 1 rather than from the closing tag lets the loop land on an opening
  // tag inside a script, which is how nesting shows up.
  for (size_t at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) {
    ++opened;
    const size_t close = page.find("</script>", at);
    // A failed ASSERT leaves only this helper; the calling test carries on with its own checks.
    ASSERT_NE(close, std::string::npos);
    const size_t next = page.find("<script", at + 1);
    EXPECT_TRUE(next == std::string::npos || next > close) << "nested script at " << next;
  }
  // Equal totals catch a stray closing tag, which the loop cannot see because it only starts from
  // opening tags.
  EXPECT_EQ(opened, count(page, "</script>"));
  // Without this, a page that lost all its scripts would pass with zero on both sides.
  EXPECT_GT(opened, 0u);
}

// What the one-time adaptation changes: once each in the synthetic page,
// gone from its adapted form.
const std::vector<std::string> kAdaptedAnchors = {
    kDirect, kOutputButton, kWording, kDone, kResult, "worker.onmessage=e=>", "<html lang=\"zh-CN\">"};

// What the run-time steps of the template host find in an adapted page.
const std::vector<std::string> kRunTimeAnchors = {
    // page preparation
    "<html", "</head>", "<p class=\"quiet\">后台任务期间请保持本工具标签页打开", "img.src=s.thumbnail;",
    "img.src=s.xwBackgroundUrl||s.background||s.thumbnail;",
    "const url=URL.createObjectURL(m.thumb),img=$('preview_'+m.sceneId)",
    // save reliability
    "<script id=\"backgroundWorker\"", "async function texture(file){", "async function run(job)",
    "self.onmessage=e=>{const m=e.data;", "else if(m.type==='result'){", "else if(m.type==='inputError')",
    "async function xwFiles(folder){", "async function xwSave(path,blob){", "let xwSaving=",
    "const direct=false;xwSaving=Promise.resolve();xwErrors=0;",
    "log('后台任务开始：切换标签页或最小化后继续生成，默认逐张保存。');",
    "plans.map(p=>p.file.name+' → '+p.folder).join('\\n')", "$('log').append(p);",
    // inline assets
    "const INITIAL_PACK={\"format\":\"round-tablecloth-pack-v2\"", "const packed=b64bytes(s.model),stream=",
    "createImageBitmap(dataBlob(s.background))", "imageFrom(scene.background)"};

// The names of the page and its worker that the injected code relies on.
const std::vector<std::string> kPageNames = {
    "function send(", "async function render(", "async function preview(", "cache=new Map(),cacheBytes=0",
    "busy=false,cancelled=false", "delay:", "outputPath:", "const $=", "running=false,exporting=false",
    "function receiveFiles(", "function setStatus(", "function log(", "function finish(", "groupRows=new Map()",
    "results=[]", "worker=null", "plans=[]", "id=\"outputName\"", "id=\"progress\"", "id=\"progressText\"",
    "id=\"log\"", "id=\"chooseFiles\"", "id=\"chooseFolder\"", "id=\"pickOutput\"", "id=\"mode\"",
    "'preview_'+s.id", "success:0,total:total,meta:meta,img:img"};

TEST(SyntheticPagesTest, TheTemplatePageAdaptsWithEveryAnchorConsumed) {
  const std::string page = synthetic("zez_template.html");
  // Each anchor must be there exactly once beforehand, or its absence from the output would prove
  // nothing.
  for (const std::string& anchor : kAdaptedAnchors) EXPECT_EQ(count(page, anchor), 1u) << anchor;
  const std::string out = adapt_html(page);
  expect_scripts_balanced(out);
  for (const std::string& anchor : kAdaptedAnchors) EXPECT_EQ(count(out, anchor), 0u) << anchor;
  // Exactly one copy matters here: zero means an insertion was missed, two that it was applied
  // twice.
  for (std::string_view added : {THEME_CSS, BRIDGE_JS, CSP_META}) EXPECT_EQ(count(out, added), 1u);
  EXPECT_EQ(count(out, "data-xw-theme=\"dark\""), 1u);
  // These anchors need only be present, since they are replaced later, at run time; a change to
  // adaptation that rewrites one of them fails here.
  for (const std::string& anchor : kRunTimeAnchors) EXPECT_NE(out.find(anchor), std::string::npos) << anchor;
  for (const std::string& name : kPageNames) EXPECT_NE(out.find(name), std::string::npos) << name;
  // The done branch is the handler's last, closed on a line of its own.
  const size_t done = out.find("else if(m.type==='done'){");
  // Stops before npos can be used as a start position, which would make the searches below
  // meaningless.
  ASSERT_NE(done, std::string::npos);
  const size_t close = out.find("\n  };", done);
  ASSERT_NE(close, std::string::npos);
  // The first line break after the branch opens must be the one before the closing brace, so the
  // entire done branch sits on a single line.
  EXPECT_EQ(out.find('\n', done), close);
  // The worker's run loop comes before its message handler.
  EXPECT_LT(out.find("async function run(job)"), out.find("self.onmessage=e=>"));
}

TEST(SyntheticPagesTest, TheToolPageAdaptsOnceWithItsDownloadRerouted) {
  const std::string page = synthetic("singleline_tool.html");
  const std::string out = *adapt_tool(page, "light");
  expect_scripts_balanced(out);
  // The match runs on into the next function's header, which proves that nothing of the former
  // download body is left between the two.
  EXPECT_NE(out.find("function download(data,name,type){return xwToolSave(data,name,type)}function stem("),
            std::string::npos);
  EXPECT_EQ(count(out, download_tool_bridge::BRIDGE), 1u);
  EXPECT_EQ(count(out, download_tool_bridge::CSS), 1u);
  EXPECT_NE(out.find("<html data-xw-theme=\"light\" lang=\"zh-CN\">"), std::string::npos);
  for (const char* name : {"class=\"toolbar\"", "id=\"files\"", "function status(", "async function add(",
                           "class=\"paper\""})
    EXPECT_NE(out.find(name), std::string::npos) << name;
  // Adapting is idempotent: a page that already carries the bridge comes back byte for byte the
  // same.
  EXPECT_EQ(*adapt_tool(out, "light"), out);
  // The general entry point must give the tool page the same treatment as the direct call, not the
  // template page's.
  EXPECT_EQ(adapt_html(page, "light"), out);
}

TEST(SyntheticPagesTest, TheTemplatePageBecomesAPackageTheReaderAccepts) {
  const std::string archive = testing::raw_zip({{.name = "zez/index.html", .data = synthetic("zez_template.html")},
                                                {.name = "zez/readme.txt", .data = "合成样页"}});
  // The raw archive has no manifest of its own, so the id read back below can only come from the
  // fields passed here.
  const std::string package =
      make_ready(archive, {{"id", "zez_sample"}, {"version", 1}, {"title", "合成样页"}}, fixtures::kPreview);
  testing::TempDir dir;
  testing::write_file(dir.path() / "zez.zip", package);
  // Reading goes through a file because read_ready takes a path; a package it rejects would fail
  // the test before the comparisons.
  const ReadyPackage ready = read_ready(dir.path() / "zez.zip");
  EXPECT_EQ(ready.manifest["id"], "zez_sample");
  EXPECT_EQ(ready.preview, fixtures::kPreview);
}

}  // namespace
}  // namespace kestrune::mockups
