// The real template host (its test variant, with scripted pickers and probe
// scripts) started by the template page under the real keeper, showing the
// synthetic template page packed as a ready package.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "fakes/template_host/fake_host_program.h"
#include "mockup_core/host_session.h"
#include "mockup_core/mockup_html.h"
#include "mockup_core/mockup_package.h"
#include "mockup_core/page_archive.h"
#include "mockup_core/personal_templates.h"
#include "mockups/browser_refresh.h"
#include "images/image_fixtures.h"
#include "mockup_core/package_fixtures.h"
#include "mockup_core/page_fixtures.h"
#include "mockups/browser_fixture.h"
#include "mockups/host_events.h"
#include "support/x11_windows.h"
#include "ui/dialogs.h"

namespace kestrune::mockups {
namespace {

using nlohmann::json;

// Runs the host as a process of its own and judges it by what it leaves behind. A test writes a
// package into root_, opens it, and ticks until the browser's status or a line in
// host_events.jsonl shows the awaited state. Each of those lines is a JSON object whose "stage"
// tells what happened, while host_window.txt gives the window id and the host's process id. A
// package must be written before open, which launches it by its path.
class WebKitHostTest : public BrowserFixture {
 protected:
  void SetUp() override {
    BrowserFixture::SetUp();
    // A skip in the base class returns only from the base class's SetUp, so this one has to stop
    // by itself.
    if (IsSkipped()) return;
    program_ = tmp_ / "program";
    kestrune::testing::install_fake_template_host(program_, KESTRUNE_TEMPLATE_HOST_TEST_PROGRAM, KESTRUNE_KEEPER);
    root_ = tmp_ / "templates";
    // Both folder names lie outside ASCII, so the paths handed to the host and page carry such
    // characters too.
    inputs_ = tmp_ / "图片";
    output_ = tmp_ / "输出";
    fs::create_directories(root_);
    fs::create_directories(inputs_);
    fs::create_directories(output_);
    // The images p0, p1 and p2 differ only in the middle channel: 0, 60 and 120.
    for (int i = 0; i < 3; ++i)
      kestrune::testing::write_file(inputs_ / ("p" + std::to_string(i) + ".png"),
                                    kestrune::testing::png_of(kestrune::testing::solid(48, 48, {200.0, 60.0 * i, 40.0})));
  }
  void TearDown() override {
    // browser_ is null when the test was skipped or never opened a page.
    if (browser_) browser_->stop_host();
    BrowserFixture::TearDown();
  }

  // Packs the page as the only entry of an archive and wraps that as a ready package. The id and
  // title are the ones open puts into the item it launches.
  void package(const std::string& page, const std::string& name = "tpl-1.zip") {
    const std::string archive = kestrune::testing::raw_zip({{.name = "zez/index.html", .data = page}});
    kestrune::testing::write_file(
        root_ / name, make_ready(archive, {{"id", "tpl-1"}, {"version", 1}, {"title", "合成样页"}}, fixtures::kPreview));
  }

  // Builds the browser by hand and launches one package in it. `host_test` is the script for the
  // test variant of the host: the files its pickers hand out, the output folder, saves to fail,
  // actions to run and probes to answer.
  void open(const json& host_test, const std::string& name = "tpl-1.zip") {
    MockupBrowser::Services s = services();
    s.dialogs = &dialogs_;
    s.clock = [] { return 1000.0; };
    s.program_dir = [this] { return program_; };
    browser_ = std::make_unique<MockupBrowser>(*tk_, ".page", std::move(s));
    tk_->eval({"grid", browser_->path(), "-sticky", "nsew"});
    tk_->eval({"grid", "columnconfigure", ".page", 0, "-weight", 1});
    tk_->eval({"grid", "rowconfigure", ".page", 0, "-weight", 1});
    // The condition is never true, so this only gives Tk time to handle the layout requests above
    // before the launch.
    pump([] { return false; }, 20);
    ojson it = {{"id", "tpl-1"}, {"title", "合成样页"}};
    // The item is an ordered json and host_test a plain one, so the value crosses over as text.
    it["host_test"] = ojson::parse(host_test.dump());
    browser_->launch(it, root_, root_ / name);
    start_host();
    // A failed launch is explained by the last dialog, which was recorded instead of shown.
    ASSERT_TRUE(browser_->host_process()) << (dialogs_.calls.empty() ? "" : dialogs_.calls.back().message);
  }

  std::string read(const fs::path& file) { return read_text(file); }

  // Reads the whole file anew on each call, so a polling caller sees the lines added since its
  // last look, in the order they were written.
  std::vector<json> events() {
    std::vector<json> out;
    std::istringstream lines(read(root_ / "host_events.jsonl"));
    std::string line;
    while (std::getline(lines, line)) out.push_back(json::parse(line, nullptr, false));
    return out;
  }

  // The latest answer of probe `index`, waiting (with ticks) until `accept`
  // takes one.
  template <class Accept>
  std::optional<json> probe_until(size_t index, Accept accept) {
    std::optional<json> found;
    tick_until([&] {
      // The loop does not stop at the first match, so a later accepted answer overwrites an
      // earlier one. The default 99 keeps a line without a probe number from passing as probe 0.
      for (const json& e : events())
        if (e.value("stage", "") == "probe" && e.value("probe", 99u) == index && accept(e["value"])) found = e["value"];
      return found.has_value();
    });
    return found;
  }

  // Returns the lines of all saves, whatever their result, so callers look at "ok" themselves.
  std::vector<json> saved() {
    std::vector<json> out;
    for (const json& e : events())
      if (e.value("stage", "") == "saved") out.push_back(e);
    return out;
  }

  // The host (or `top`) and every process below it.
  std::vector<pid_t> host_tree(pid_t top = 0) {
    // The file holds the window id and then the process id. If it is not there yet, host stays 0
    // and the tree is empty, unless the caller named a `top`.
    std::istringstream window(read(root_ / "host_window.txt"));
    unsigned long xid = 0;
    pid_t host = 0;
    window >> xid >> host;
    if (top) host = top;
    if (!host) return {};
    // This is a snapshot, so it must be taken while the processes run. Once a parent has ended,
    // its children can no longer be found below it.
    std::vector<pid_t> tree = platform::descendants_of(host);
    tree.insert(tree.begin(), host);
    return tree;
  }

  // A process in state Z has ended and only waits for its parent to reap it, so it counts as gone.
  // An empty list passes at once, which is why callers check the size of the tree first.
  bool all_gone(const std::vector<pid_t>& ids) {
    return pump([&] {
      for (pid_t pid : ids) {
        const char state = kestrune::testing::process_state(pid);
        if (state != 0 && state != 'Z') return false;
      }
      return true;
    });
  }

  // root_ holds the packages, the theme file and what the host reports about itself. program_ is
  // where the host program is installed.
  fs::path program_, root_, inputs_, output_;
  ui::RecordingDialogs dialogs_;
};

// WebKitGTK loads the page, answers a bridge call with a reply, and its window
// lives inside the page's frame; WebKit's processes run below the host and go
// with it.
TEST_F(WebKitHostTest, ReadyWithProofInsideTheFrameAndNothingLeftAfterStop) {
  package(fixtures::pages::synthetic("zez_template.html"));
  // A probe is the body of a script whose returned value is reported under its index in this
  // array, here 0.
  open({{"probe", json::array({"return await window.kestruneHost.api.theme()"})}});
  ASSERT_TRUE(tick_until([&] { return browser_->host_ready(); })) << browser_->status();
  EXPECT_EQ(browser_->status(), HOST_LOADED);
  // The page may see the ready status before the event line reaches the file.
  json ready;
  // Keeps ticking until the line is there; the assertion after it then looks at the complete
  // event.
  EXPECT_TRUE(tick_until([&] {
    for (const json& e : events())
      if (e.value("stage", "") == "ready") ready = e;
    return !ready.is_null();
  }));
  EXPECT_TRUE(host_ready_proof(ready)) << ready.dump();
  // Tk prints window ids in hexadecimal with a 0x prefix, and base 0 makes stoul follow that
  // prefix.
  const unsigned long frame = std::stoul(tk_->eval({"winfo", "id", browser_->host_frame()}), nullptr, 0);
  std::istringstream window(read(root_ / "host_window.txt"));
  unsigned long xid = 0;
  window >> xid;
  EXPECT_EQ(kestrune::testing::parent_window(xid), frame);
  // On a timeout the optional is empty and unequal to any value, so the check fails without
  // reading it.
  EXPECT_EQ(probe_until(0, [](const json& v) { return v.is_string(); }), json("dark"));

  // Taken before the stop, because afterwards there is no host left to start the walk from.
  const std::vector<pid_t> tree = host_tree();
  EXPECT_GE(tree.size(), 3u) << "the host, WebKit's web and network processes";
  browser_->stop_host();
  EXPECT_TRUE(all_gone(tree));
}

// GTK's file chooser speaks Chinese in the host whatever the program's
// locale: the words it shows, as the host translates them.
class HostLocaleTest : public WebKitHostTest {
 protected:
  // The variables must be set before open, since the host inherits them when it starts.
  // LC_MESSAGES and LANGUAGE are unset because both come before LANG in the choice of message
  // language and could decide the result by themselves. The guard restores the old values when the
  // function returns.
  void expect_chinese_chooser(const std::optional<std::string>& lc_all, const std::optional<std::string>& lang) {
    kestrune::testing::EnvGuard env;
    env.set("LC_ALL", lc_all).set("LANG", lang).set("LC_MESSAGES", std::nullopt).set("LANGUAGE", std::nullopt);
    package(fixtures::pages::synthetic("zez_template.html"));
    open(json::object());
    ASSERT_TRUE(tick_until([&] { return browser_->host_ready(); })) << browser_->status();
    const json words = json::parse(read(root_ / "host_chooser_words.json"), nullptr, false);
    // The underscore marks the key that works a button. The Chinese label has no such letter, so
    // it carries the C in brackets.
    const json expected = {{"Other Locations", "其他位置"}, {"Recent", "最近使用"}, {"Name", "名称"},
                           {"Size", "大小"},               {"_Cancel", "取消(_C)"}};
    EXPECT_EQ(words, expected);
  }
};

// In the plain C locale gettext looks up no translations, not even those named in LANGUAGE, so the
// host cannot simply inherit this setting.
TEST_F(HostLocaleTest, GtksOwnWordsAreChineseUnderThePlainCLocale) { expect_chinese_chooser("C", std::nullopt); }

// Here the locale comes through LANG alone, with LC_ALL unset.
TEST_F(HostLocaleTest, GtksOwnWordsAreChineseUnderCUtf8) { expect_chinese_chooser(std::nullopt, "C.UTF-8"); }

// For a locale that is not installed setlocale fails and the program stays in the C locale,
// another way to end up without translations.
TEST_F(HostLocaleTest, GtksOwnWordsAreChineseUnderALocaleTheSystemLacks) {
  expect_chinese_chooser(std::nullopt, "fr_FR.UTF-8");
}

// The owning program killed outright: the keeper ends the host and WebKit's
// processes with it.
TEST_F(WebKitHostTest, KillingTheOwnerLeavesNoHostOrWebKitProcess) {
  package(fixtures::pages::synthetic("zez_template.html"));
  // No browser is built in this test, so the host's window goes straight into the page widget.
  const unsigned long frame = std::stoul(tk_->eval({"winfo", "id", ".page"}), nullptr, 0);
  // The settings for the host, written out in full because no browser makes them here. parent_pid
  // is this test, which lives on through the kill, so the end of that process cannot be what stops
  // the host.
  const json line = {{"status_file", (root_ / ".runtime_0.json").string()},
                     {"item", {{"id", "tpl-1"}, {"host_test", json::object()}}},
                     {"package", (root_ / "tpl-1.zip").string()},
                     {"root", root_.string()},
                     {"base_url", "http://127.0.0.1:9"},
                     {"parent_hwnd", frame},
                     {"parent_pid", ::getpid()},
                     {"theme", "dark"},
                     {"theme_file", (root_ / "theme.txt").string()}};
  platform::SpawnOptions options;
  options.pipe_stdout = true;
  platform::ChildHandle owner(platform::spawn_process(
      {KESTRUNE_TREE_OWNER, KESTRUNE_KEEPER, KESTRUNE_TEMPLATE_HOST_TEST_PROGRAM, line.dump()}, options));
  // The owner prints the keeper's process id as its first line. Reading byte by byte stops at the
  // newline, or at end of file if the owner dies early.
  std::string keeper;
  for (char c; ::read(owner.stdout_fd(), &c, 1) == 1 && c != '\n';) keeper.push_back(c);
  ASSERT_TRUE(pump([&] {
    for (const json& e : events())
      if (e.value("stage", "") == "ready") return true;
    return false;
  }));
  // Starting from the keeper instead of the host adds one process, hence at least four below.
  const std::vector<pid_t> tree = host_tree(std::stoi(keeper));
  EXPECT_GE(tree.size(), 4u) << "the keeper, the host, WebKit's web and network processes";
  ::kill(owner.pid(), SIGKILL);
  // A program ended by a signal is reported as 128 plus its number, here 128 + 9 = 137, which
  // shows that the owner had no chance to tidy up.
  EXPECT_EQ(owner.wait(), 128 + SIGKILL);
  EXPECT_TRUE(all_gone(tree));
}

// Every result lands in the chosen output folder, one acknowledged save at a
// time, in rendering order; a save that fails once is retried, one that keeps
// failing is counted.
TEST_F(WebKitHostTest, ABatchSavesEveryResultInOrder) {
  package(fixtures::pages::synthetic("zez_template.html"));
  std::vector<std::string> inputs;
  for (int i = 0; i < 3; ++i) inputs.push_back((inputs_ / ("p" + std::to_string(i) + ".png")).string());
  // fail_saves gives the number of times a path is to fail. Three inputs with two results each
  // make six saves: p1_01 fails once and succeeds on a retry, while p2_02 fails three times and is
  // given up, which leaves five saved and one failed.
  open({{"inputs", inputs},
        {"output", output_.string()},
        {"fail_saves", {{"p1/p1_01.jpg", 1}, {"p2/p2_02.jpg", 3}}},
        {"actions", json::array({"document.getElementById('pickOutput').click();return 1",
                                 "await xwFiles(false);return 1", "await start();return 1"})},
        {"probe", json::array({"return document.getElementById('status').textContent"})}});
  ASSERT_TRUE(tick_until([&] { return browser_->host_ready(); })) << browser_->status();
  // Only a status that begins with these words is the final one; progress texts before it are
  // passed over.
  const auto done = probe_until(0, [](const json& v) { return v.is_string() && v.get<std::string>().find("处理完成") == 0; });
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, "处理完成：已保存 5 张，失败 1 张");
  std::vector<std::string> order;
  for (const json& e : saved())
    if (e["ok"] == true) order.push_back(e["path"]);
  // p1_01 still stands before p1_02 although its first try failed, so the retry comes before the
  // next result is sent.
  EXPECT_EQ(order, (std::vector<std::string>{"p0/p0_01.jpg", "p0/p0_02.jpg", "p1/p1_01.jpg", "p1/p1_02.jpg",
                                             "p2/p2_01.jpg"}));
  for (const std::string& path : order) EXPECT_TRUE(fs::is_regular_file(output_ / path)) << path;
  EXPECT_FALSE(fs::exists(output_ / "p2" / "p2_02.jpg"));
  // Results belong in the chosen output folder, and no result folder may appear beside the inputs.
  EXPECT_FALSE(fs::exists(inputs_ / "p0"));
}

// A second batch of the same designs into the same folder, and a file from an
// earlier run standing at one of its names: nothing already there is replaced
// (same file, same bytes), every new result gets the next free name, and the
// page learns the name it got.
TEST_F(WebKitHostTest, ASecondBatchReplacesNothing) {
  package(fixtures::pages::synthetic("zez_template.html"));
  // This file takes the first result's name before the host starts, so even the first batch meets
  // a name in use.
  fs::create_directories(output_ / "p0");
  kestrune::testing::write_file(output_ / "p0" / "p0_01.jpg", "earlier run");
  // Resolves once the page's `running` flag is false, which makes the action last as long as the
  // batch.
  const char* until_done =
      "await new Promise(r=>{const t=setInterval(()=>{if(!running){clearInterval(t);r();}},20);});return 1";
  // The actions run by index: 2 starts the first batch and 3 waits for it, 4 waits for a light
  // theme, 5 and 6 do the second batch, and 7 saves once through the bridge. Action 4 is a gate
  // that holds the second batch back until the test has noted the state of the files.
  open({{"inputs", json::array({(inputs_ / "p0.png").string(), (inputs_ / "p1.png").string()})},
        {"output", output_.string()},
        {"actions",
         json::array({"document.getElementById('pickOutput').click();return 1", "await xwFiles(false);return 1",
                      "await start();return 1", until_done,
                      "await new Promise(r=>{const t=setInterval(async()=>{"
                      "if(await window.kestruneHost.api.theme()==='light'){clearInterval(t);r();}},20);});return 1",
                      "await start();return 1", until_done,
                      "return await window.kestruneHost.api.save_result('p1/p1_01.jpg',btoa('bridge'))"})}});
  ASSERT_TRUE(tick_until([&] { return browser_->host_ready(); })) << browser_->status();
  // Waits for the reported value of one action. An empty result means that it did not finish in
  // time.
  const auto action_done = [&](int index) {
    std::optional<json> value;
    tick_until([&] {
      for (const json& e : events())
        if (e.value("stage", "") == "action" && e.value("action", -1) == index) value = e["value"];
      return value.has_value();
    });
    return value;
  };

  ASSERT_TRUE(action_done(3)) << read(root_ / "host_events.jsonl");
  // The earlier file and the four results of the first batch. p0_01.jpg was taken, so that result
  // became p0_01_2.jpg.
  const std::vector<std::string> first = {"p0/p0_01.jpg", "p0/p0_01_2.jpg", "p0/p0_02.jpg", "p1/p1_01.jpg",
                                          "p1/p1_02.jpg"};
  // The inode is kept beside the bytes, since a file replaced by one with equal content would show
  // only there.
  std::map<std::string, std::pair<ino_t, std::string>> before;
  for (const std::string& name : first) {
    struct stat st {};
    ASSERT_EQ(::stat((output_ / name).c_str(), &st), 0) << name;
    before[name] = {st.st_ino, read(output_ / name)};
  }
  // Opens the gate in action 4. It must come after the files have been noted, or the second batch
  // could already be changing the folder.
  kestrune::testing::write_file(root_ / "theme.txt", "light");
  const auto bridge = action_done(7);
  ASSERT_TRUE(bridge) << read(root_ / "host_events.jsonl");
  // The first batch took p1_01.jpg and the second p1_01_2.jpg, so the next free name ends in _3.
  EXPECT_EQ(*bridge, json({{"ok", true}, {"message", ""}, {"saved_as", "p1/p1_01_3.jpg"}}));

  std::vector<std::string> saved_as;
  for (const json& e : saved()) {
    EXPECT_EQ(e["ok"], true) << e.dump();
    saved_as.push_back(e.value("saved_as", ""));
  }
  // Four names from the first batch, four from the second, then the bridge save. p0_01 reaches _3
  // a batch earlier than p1_01 because the earlier run's file holds its plain name.
  EXPECT_EQ(saved_as, (std::vector<std::string>{"p0/p0_01_2.jpg", "p0/p0_02.jpg", "p1/p1_01.jpg", "p1/p1_02.jpg",
                                                "p0/p0_01_3.jpg", "p0/p0_02_2.jpg", "p1/p1_01_2.jpg",
                                                "p1/p1_02_2.jpg", "p1/p1_01_3.jpg"}));
  for (const auto& [name, file] : before) {
    struct stat st {};
    ASSERT_EQ(::stat((output_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_ino, file.first) << name;
    EXPECT_EQ(read(output_ / name), file.second) << name;
  }
  EXPECT_EQ(read(output_ / "p0" / "p0_01.jpg"), "earlier run");
  size_t files = 0;
  // Counts whatever is not a folder, so a temporary file left behind would raise the sum 1 + 4 + 4
  // + 1 = 10.
  for (const auto& e : fs::recursive_directory_iterator(output_)) files += !e.is_directory();
  EXPECT_EQ(files, 10u) << "one earlier file, two batches of four, one bridge save; no temporary";
}

// The page is outside input: paths out of the output, unannounced folders and
// requests without the token are refused, and nothing is written.
TEST_F(WebKitHostTest, HostileSavesAreRefused) {
  package(fixtures::pages::synthetic("zez_template.html"));
  // Posts one byte to an address and returns the status, the ok flag and the message. If the reply
  // is not JSON, j stays null and so do the last two.
  const std::string post =
      "const r=await fetch(%s,{method:'POST',body:'x'});let j=null;try{j=await r.json();}catch(e){}"
      "return [r.status,j&&j.ok,j&&j.message];";
  auto save = [&](const std::string& address) {
    // `address` is put in as script text, not as a quoted string, so the page works out the
    // expression itself.
    std::string body = post;
    body.replace(body.find("%s"), 2, address);
    return body;
  };
  // The batch announces the folder p0 and no other, which is what sets the third probe apart from
  // the last.
  open({{"inputs", json::array({(inputs_ / "p0.png").string()})},
        {"output", output_.string()},
        {"actions", json::array({"document.getElementById('pickOutput').click();return 1",
                                 "await xwFiles(false);await window.kestruneHost.api.begin_batch([{folder:'p0',id:'1'}]);"
                                 "return 1"})},
        {"probe", json::array({save("XW_NATIVE_BASE+'/save?path='+encodeURIComponent('p0/../../x.jpg')"),
                               save("XW_NATIVE_BASE+'/save?path='+encodeURIComponent('/tmp/x.jpg')"),
                               save("XW_NATIVE_BASE+'/save?path='+encodeURIComponent('other/x.jpg')"),
                               save("location.origin+'/save?path='+encodeURIComponent('p0/x.jpg')"),
                               save("XW_NATIVE_BASE+'/save?path='+encodeURIComponent('p0/ok.jpg')")})}});
  ASSERT_TRUE(tick_until([&] { return browser_->host_ready(); })) << browser_->status();
  // Asks for a real false: a reply that was not JSON has null here and is not accepted.
  const auto refused = [](const json& v) { return v.is_array() && v[1] == false; };
  // A refused save still answers with status 200; the refusal is in the ok flag and the message.
  EXPECT_EQ(*probe_until(0, refused), json({200, false, MSG_SAVE_REFUSED}));
  EXPECT_EQ(*probe_until(1, refused), json({200, false, MSG_SAVE_REFUSED}));
  EXPECT_EQ(*probe_until(2, refused), json({200, false, MSG_SAVE_UNANNOUNCED}));
  // This request goes to the page's origin instead of the native base and is turned away by status
  // alone, so only that is compared.
  EXPECT_EQ((*probe_until(3, [](const json& v) { return v.is_array(); }))[0], 404);
  // The one proper save goes through, which shows that the others failed for their paths and not
  // because saving was broken.
  EXPECT_EQ(*probe_until(4, [](const json& v) { return v.is_array() && v[1] == true; }), json({200, true, ""}));
  EXPECT_EQ(read(output_ / "p0" / "ok.jpg"), "x");
  // From the output folder, p0/../../x.jpg leads one level above it, which is tmp_/x.jpg.
  EXPECT_FALSE(fs::exists(tmp_ / "x.jpg"));
  EXPECT_FALSE(fs::exists(output_ / "other"));
}

// The tool page reads through the bridge and saves every converted file under
// its result folder beside the source images.
TEST_F(WebKitHostTest, TheToolPageSavesUnderItsResultFolder) {
  package(fixtures::pages::synthetic("singleline_tool.html"));
  // No output folder is given, since this page's results go below the folder of the source images.
  open({{"inputs", json::array({(inputs_ / "p0.png").string(), (inputs_ / "p1.png").string()})},
        {"actions", json::array({"await xwToolPick(false);return 1", "await convertAll();return 1"})},
        {"probe", json::array({"return document.getElementById('status').textContent"})}});
  ASSERT_TRUE(tick_until([&] { return browser_->host_ready(); })) << browser_->status();
  // The text must match in full, so a status after the first of the two files is not enough.
  ASSERT_TRUE(probe_until(0, [](const json& v) { return v == "已转换 2 / 2"; })) << read(root_ / "host_events.jsonl");
  ASSERT_EQ(saved().size(), 2u);
  for (const char* name : {"p0_单线.png", "p1_单线.png"})
    EXPECT_TRUE(fs::is_regular_file(inputs_ / TOOL_RESULT_FOLDER / fs::u8path(name))) << name;
}

// A theme change in the theme file reaches the page; the page cannot leave its
// own addresses or open windows.
TEST_F(WebKitHostTest, TheThemeFileReachesThePageWhichStaysOnItsOrigin) {
  package(fixtures::pages::synthetic("zez_template.html"));
  // The action tries to leave for another address. Probe 1 then checks that the path is still the
  // page's own and that window.open gives null.
  open({{"actions", json::array({"location.assign('http://127.0.0.1:9/elsewhere');return 1"})},
        {"probe", json::array({"return document.documentElement.dataset.xwTheme",
                               "return [location.pathname.endsWith('/page'),window.open('http://127.0.0.1:9/')===null]"})}});
  ASSERT_TRUE(tick_until([&] { return browser_->host_ready(); })) << browser_->status();
  // Dark has to be seen before the file is written, so that the light theme below is known to be a
  // change.
  EXPECT_TRUE(probe_until(0, [](const json& v) { return v == "dark"; }));
  kestrune::testing::write_file(root_ / "theme.txt", "light");
  EXPECT_TRUE(probe_until(0, [](const json& v) { return v == "light"; }));
  EXPECT_EQ(*probe_until(1, [](const json& v) { return v.is_array(); }), json({true, true}));
}

// A package the archive checks refuse ends the host with an error in Chinese
// before anything is shown or written.
TEST_F(WebKitHostTest, AHostilePackageEndsWithAnErrorEvent) {
  // This archive is written as it is, without make_ready, and its only entry points out of the
  // folder it would be unpacked to.
  const std::string archive = kestrune::testing::raw_zip({{.name = "../evil.html", .data = "<html></html>"}});
  kestrune::testing::write_file(root_ / "evil.zip", archive);
  open(json::object(), "evil.zip");
  // Either sign of the end will do: the process is gone or its frame has been taken down.
  ASSERT_TRUE(tick_until([&] { return !browser_->host_process() || browser_->host_frame().empty(); }));
  const std::string error = browser_->status();
  EXPECT_NE(error.find("模板无法打开："), std::string::npos) << error;
  EXPECT_NE(error.find(MSG_UNSAFE_PATH), std::string::npos) << error;
  // Unpacked below root_, "../evil.html" would land here.
  EXPECT_FALSE(fs::exists(tmp_ / "evil.html"));
  // The host reports its window in this file, so its absence shows that no window was announced.
  EXPECT_FALSE(fs::exists(root_ / "host_window.txt"));
}

// A custom template imported on this computer opens from its tile in the real
// host with no template service configured.
TEST_F(WebKitHostTest, ACustomTemplateRunsWithoutATemplateService) {
  // Without this file no service address is configured, which the status after the refresh
  // confirms.
  fs::remove(program_ / "runtime_api_config.json");
  const std::string archive =
      kestrune::testing::raw_zip({{.name = "zez/index.html", .data = fixtures::pages::synthetic("zez_template.html")}});
  const fs::path picked = tmp_ / "定制套图.zip";
  kestrune::testing::write_file(
      picked, make_ready(archive, {{"id", "tpl-1"}, {"version", 1}, {"title", "合成样页"}},
                         kestrune::testing::jpeg_of(kestrune::testing::photo(64, 48))));
  // The package is imported into this computer's own template folder instead of root_, so the
  // browser has to find it there by itself.
  const fs::path mine = local_root(cache_root(), *machine_);
  import_package(picked, mine);

  MockupBrowser::Services s = services();
  s.dialogs = &dialogs_;
  s.clock = [] { return 1000.0; };
  s.program_dir = [this] { return program_; };
  // This test goes through the page's own list and a click, where open would launch the package
  // directly.
  MockupBrowser& b = make(std::move(s));
  refresh_now();
  EXPECT_EQ(b.status(), STATUS_NO_SERVICE);
  b.enter_group(CUSTOM_GROUP);
  ASSERT_EQ(b.tiles().size(), 1u);
  // The click is sent only once the tile is shown on the screen.
  ASSERT_TRUE(pump([&] { return tk_->eval({"winfo", "ismapped", b.tiles()[0]}) == "1"; }));
  tk_->eval({"event", "generate", b.tiles()[0], "<Button-1>"});
  // The second condition also ends the wait when the opening has stopped without a frame, so a
  // failed launch is reported at once with its dialog.
  ASSERT_TRUE(run_start_timers([&] { return b.host_process() || (!b.opening() && b.host_frame().empty()); }));
  ASSERT_TRUE(b.host_process()) << (dialogs_.calls.empty() ? "" : dialogs_.calls.back().message);
  ASSERT_TRUE(tick_until([&] { return b.host_ready(); })) << b.status();
  EXPECT_EQ(b.status(), HOST_LOADED);
  // Nothing was reported on the way, not even the lack of a service.
  EXPECT_TRUE(dialogs_.calls.empty());
}

}  // namespace
}  // namespace kestrune::mockups
