// The page with the fake template host, started under the real keeper from a
// temporary program folder whose manifest matches its files.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include "browser_fixture.h"
#include "fakes/template_host/fake_host_program.h"
#include "mockups/host_events.h"
#include "ui/dialogs.h"

namespace kestrune::mockups {
namespace {

// Each test makes the page, calls launch() to put up the host frame, then start() to get the
// process running. The host's behaviour comes from a script carried in the template item, and the
// tests see its effects through files in root_, the page's status and the recorded dialogs. Timers
// and the clock are driven by hand, so time limits pass without waiting.
class TemplateHostTest : public BrowserFixture {
 protected:
  void SetUp() override {
    BrowserFixture::SetUp();
    // A skip in the base SetUp returns only from that function, so the rest of this one has to be
    // left out explicitly.
    if (IsSkipped()) return;
    program_ = tmp_ / "program";
    component_ = kestrune::testing::install_fake_template_host(program_, KESTRUNE_FAKE_TEMPLATE_HOST, KESTRUNE_KEEPER);
    root_ = tmp_ / "templates";
    fs::create_directories(root_);
  }
  // The clock is a lambda reading clock_ at each call, so a test that adds to clock_ moves the
  // page's time at once.
  MockupBrowser& make_host_page() { return make(host_services(dialogs_, program_, [this] { return clock_; })); }

  // A template item whose fake host plays `script`.
  ojson item(const nlohmann::json& script = nlohmann::json::array()) {
    ojson it = {{"id", "tpl-1"}, {"title", "圣诞 T 恤模板"}, {"group", "T恤"}};
    // The script travels inside the item and so reaches the fake host through its launch line.
    // Dumping and parsing again converts it from nlohmann::json to ojson.
    it["fake_host"] = ojson::parse(script.dump());
    return it;
  }

  // No test here creates the package; just its path is handed over.
  void launch(const ojson& it) { browser_->launch(it, root_, root_ / "tpl-1.zip"); }

  void start() { start_host(); }

  bool file_exists(const std::string& name) { return fs::exists(root_ / name); }
  std::string read(const fs::path& file) { return read_text(file); }
  // The host's and its grandchildren's process ids, once `count` are recorded.
  std::vector<pid_t> pids(size_t count) {
    std::vector<pid_t> out;
    pump([&] {
      // The file is read afresh on each pass, so the ids of the pass before must go or they would
      // be counted twice. If the wait runs out, the shorter list is returned, which is why callers
      // assert its size.
      out.clear();
      std::istringstream lines(read(root_ / "fake_host_pids.txt"));
      std::string role;
      pid_t pid;
      while (lines >> role >> pid) out.push_back(pid);
      return out.size() >= count;
    });
    return out;
  }
  // Signal 0 delivers nothing and only tests whether the process exists. ESRCH alone means gone: a
  // process that may not be signalled, or a zombie, still counts as present.
  static bool all_gone(const std::vector<pid_t>& ids) {
    for (pid_t pid : ids)
      if (::kill(pid, 0) == 0 || errno != ESRCH) return false;
    return true;
  }
  bool wait_gone(const std::vector<pid_t>& ids) { return pump([&] { return all_gone(ids); }); }
  // Matches on the prefix alone, so the temporary of an unfinished status write is counted along
  // with the status file itself.
  size_t status_files() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(root_))
      if (e.path().filename().string().rfind(".runtime_", 0) == 0) ++n;
    return n;
  }

  fs::path program_, component_, root_;
  ui::RecordingDialogs dialogs_;
  double clock_ = 1000.0;
};

TEST_F(TemplateHostTest, LaunchLineThemeFileAndEmbeddedWindow) {
  make_host_page();
  theme_ = "light";
  // The hang step keeps the host alive while its window, frame and launch line are examined.
  launch(item(nlohmann::json::array({nlohmann::json{{"hang", true}}})));
  EXPECT_EQ(browser_->status(), HOST_PREPARING);
  EXPECT_EQ(tk_->eval({browser_->heading(), "cget", "-text"}), "圣诞 T 恤模板");
  start();
  ASSERT_TRUE(browser_->host_process()) << (dialogs_.calls.empty() ? "" : dialogs_.calls.back().message);
  EXPECT_EQ(browser_->status(), HOST_LOADING);
  // The canvas with the tiles gives up its place while the host frame is shown.
  EXPECT_EQ(tk_->eval({"winfo", "ismapped", tk_->eval({"winfo", "parent", browser_->host_frame()}) + ".canvas"}), "0");

  // Recorded only once standard input was closed; the file can exist a
  // moment before its bytes are in it.
  ASSERT_TRUE(pump([&] { return !read(root_ / "fake_host_launches.bin").empty(); }));
  const std::string bytes = read(root_ / "fake_host_launches.bin");
  // The first newline is also the last byte, so the launch is exactly one line however the item's
  // text looks.
  EXPECT_EQ(bytes.find('\n'), bytes.size() - 1);
  EXPECT_NE(bytes.find("圣诞 T 恤模板"), std::string::npos);
  EXPECT_EQ(bytes.find("\\u"), std::string::npos);
  const ojson line = ojson::parse(bytes);
  std::vector<std::string> keys;
  for (const auto& [k, v] : line.items()) keys.push_back(k);
  // Comparing vectors checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"status_file", "item", "package", "root", "base_url", "parent_hwnd",
                                            "parent_pid", "theme", "theme_file"}));
  EXPECT_EQ(line["item"]["id"], "tpl-1");
  EXPECT_EQ(line["package"], (root_ / "tpl-1.zip").string());
  EXPECT_EQ(line["root"], root_.string());
  EXPECT_EQ(line["base_url"], service_.base_url());
  // Tk prints the window id in hexadecimal with a 0x prefix; base 0 lets stoul recognise that.
  const unsigned long frame = std::stoul(tk_->eval({"winfo", "id", browser_->host_frame()}), nullptr, 0);
  EXPECT_EQ(line["parent_hwnd"].get<unsigned long>(), frame);
  EXPECT_EQ(line["parent_pid"].get<long>(), static_cast<long>(::getpid()));
  EXPECT_EQ(line["theme"], "light");
  EXPECT_EQ(line["theme_file"], (root_ / "theme.txt").string());
  EXPECT_EQ(read(root_ / "theme.txt"), "light");
  const std::string status = line["status_file"];
  EXPECT_EQ(fs::path(status).parent_path(), root_);
  const std::string name = fs::path(status).filename().string();
  ASSERT_EQ(name.size(), std::string(".runtime_.json").size() + 32);
  // The prefix ".runtime_" takes positions 0 to 8 and the 32 hex digits 9 to 40, so the first
  // other character must be the dot of ".json" at 41.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 9), 41u) << name;

  // The host's window lives inside the frame.
  ASSERT_TRUE(pump([&] { return !read(root_ / "fake_host_window.txt").empty(); }));
  const unsigned long embedded = std::stoul(read(root_ / "fake_host_window.txt"));
  EXPECT_EQ(kestrune::testing::parent_window(embedded), frame);

  // A second start: a new status name, the theme file written again.
  dialogs_.yes_no_answers.push_back(true);
  // The first host is still hanging, so back() asks before ending it; the answer queued above says
  // yes.
  browser_->back();
  theme_ = "dark";
  launch(item(nlohmann::json::array({nlohmann::json{{"hang", true}}})));
  start();
  ASSERT_TRUE(browser_->host_process());
  ASSERT_TRUE(browser_->host_status_path());
  EXPECT_NE(browser_->host_status_path()->string(), status);
  EXPECT_EQ(browser_->host_status_path()->parent_path(), root_);
  EXPECT_EQ(read(root_ / "theme.txt"), "dark");
}

TEST_F(TemplateHostTest, AFrameThatNeverGrowsEndsInSurfaceFailureAfterTheRetries) {
  make_host_page();
  // The area shrinks to nothing: the frame cannot get larger than 20 by 20.
  tk_->eval({"wm", "geometry", ".", "1x1"});
  // A condition that never holds simply lets the event loop run for a while, here so that the new
  // size is in place before launch() measures the frame.
  pump([] { return false; }, 20);
  launch(item());
  int retries = 0;
  ASSERT_TRUE(pump([&] {
    // Runs one timer per pass and then breaks, because running it can change the pending list
    // being walked. The idle timer is the first look at the frame and is not counted, so retries
    // holds just the delayed attempts.
    for (const auto& p : timers_.pending())
      if (p.idle || p.delay == MockupBrowser::SURFACE_RETRY_DELAY) {
        retries += p.idle ? 0 : 1;
        timers_.run(p.id);
        break;
      }
    return browser_->host_frame().empty();
  }));
  EXPECT_EQ(retries, MockupBrowser::SURFACE_RETRIES);
  ASSERT_EQ(dialogs_.calls.size(), 1u);
  EXPECT_EQ(dialogs_.calls[0].title, HOST_OPEN_FAILED_TITLE);
  EXPECT_EQ(dialogs_.calls[0].message, HOST_SURFACE_FAILED);
  EXPECT_FALSE(browser_->host_process());
  // After the failure the tiles are back in place and, as the missing launch file shows, no host
  // was ever started.
  EXPECT_EQ(tk_->eval({"winfo", "manager", browser_->canvas()}), "grid");
  EXPECT_FALSE(file_exists("fake_host_launches.bin"));
}

TEST_F(TemplateHostTest, BackWhileTheFrameWaitsStartsNothing) {
  make_host_page();
  launch(item());
  ASSERT_FALSE(browser_->host_frame().empty());
  browser_->back();
  EXPECT_TRUE(browser_->host_frame().empty());
  // Runs whatever back() left pending: a surviving surface check would start the host here. No
  // dialog is expected either, since there is no running process to ask about.
  timers_.run_pending();
  pump([] { return false; }, 10);
  EXPECT_FALSE(browser_->host_process());
  EXPECT_TRUE(dialogs_.calls.empty());
  EXPECT_FALSE(file_exists("theme.txt"));
}

TEST_F(TemplateHostTest, MissingHostAndTamperedComponentAreRefusedBeforeAnyFrame) {
  make_host_page();
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  // The component is not installed again between cases, so the damage adds up: by the third the
  // changed file and the missing host are still there. Keep this in mind when adding or reordering
  // cases.
  const std::vector<Case> cases = {
      {"tampered", [&] { kestrune::testing::write_file(component_ / "lib" / "view.dat", "changed"); }},
      {"missing host", [&] { fs::remove(component_ / fs::u8path(service::MOCKUP_HOST_PROGRAM)); }},
      {"no manifest", [&] { fs::remove(program_ / service::MOCKUP_INTEGRITY_FILE); }},
  };
  for (const Case& c : cases) {
    c.spoil();
    dialogs_.calls.clear();
    launch(item());
    ASSERT_EQ(dialogs_.calls.size(), 1u) << c.what;
    EXPECT_EQ(dialogs_.calls[0].message, HOST_INTEGRITY_FAILED) << c.what;
    EXPECT_TRUE(browser_->host_frame().empty()) << c.what;
    // An idle timer at the end of the list would be the frame's first size check, which a refused
    // launch must not schedule.
    EXPECT_TRUE(timers_.pending().empty() || !timers_.pending().back().idle) << c.what;
  }
  EXPECT_FALSE(browser_->host_process());
}

// A template on this computer needs no template service: the host starts
// with an empty base address.
TEST_F(TemplateHostTest, AnUnconfiguredServiceStillStartsTheHost) {
  make_host_page();
  // The file goes after the page was made, yet base_url comes out empty below, so the address is
  // looked up no earlier than the launch.
  fs::remove(program_ / "runtime_api_config.json");
  launch(item(nlohmann::json::array({nlohmann::json{{"hang", true}}})));
  start();
  ASSERT_TRUE(browser_->host_process()) << (dialogs_.calls.empty() ? "" : dialogs_.calls.back().message);
  EXPECT_TRUE(dialogs_.calls.empty());
  EXPECT_EQ(browser_->status(), HOST_LOADING);
  ASSERT_TRUE(pump([&] { return !read(root_ / "fake_host_launches.bin").empty(); }));
  EXPECT_EQ(ojson::parse(read(root_ / "fake_host_launches.bin"))["base_url"], "");
}

TEST_F(TemplateHostTest, DestroyingThePageEndsTheHostTree) {
  make_host_page();
  // A process that has called setsid is no longer in the host's process group, so a signal to that
  // group alone would miss it. Two ids are expected: the host and this grandchild.
  launch(item(nlohmann::json::array({nlohmann::json{{"fork", "setsid"}}, nlohmann::json{{"hang", true}}})));
  start();
  ASSERT_TRUE(browser_->host_process());
  const std::vector<pid_t> tree = pids(2);
  ASSERT_EQ(tree.size(), 2u);
  // Destroys the widget directly instead of going through back(), so no question is asked and the
  // clean-up has to hang on the widget's own end.
  tk_->eval({"destroy", browser_->path()});
  EXPECT_TRUE(wait_gone(tree));
}

TEST_F(TemplateHostTest, ReadyReportsLoadTheTemplateOnlyWithTheProof) {
  make_host_page();
  // The first report has visible as the number 1, which is no proof, so the page only says the
  // view is unconfirmed. The wait for "go" holds back the second report until that has been seen;
  // 21 by 21 is then the smallest whole size that passes.
  launch(item(nlohmann::json::array(
      {nlohmann::json{{"print", {{"stage", "ready"}, {"visible", 1}, {"ui_ready", true}, {"width", 800}, {"height", 600}}}},
       nlohmann::json{{"wait_file", "go"}},
       nlohmann::json{{"print", {{"stage", "ready"}, {"visible", true}, {"ui_ready", true}, {"width", 21}, {"height", 21}}}},
       nlohmann::json{{"hang", true}}})));
  start();
  ASSERT_TRUE(browser_->host_process());
  ASSERT_TRUE(tick_until([&] { return browser_->status() == HOST_VIEW_UNCONFIRMED; }));
  EXPECT_FALSE(browser_->host_ready());
  kestrune::testing::write_file(root_ / "go", "");
  ASSERT_TRUE(tick_until([&] { return browser_->host_ready(); }));
  EXPECT_EQ(browser_->status(), HOST_LOADED);
  // Loaded: no time limit any more.
  clock_ += 3600;
  // The clock is now far beyond the limit that ends a host which never reported ready.
  run_timer(MockupBrowser::HOST_TICK);
  EXPECT_EQ(browser_->status(), HOST_LOADED);
  EXPECT_TRUE(browser_->host_process()->running());
}

TEST_F(TemplateHostTest, StatusFileContentIsHandledOnceAndAfterTheLinesBeforeIt) {
  make_host_page();
  launch(item(nlohmann::json::array({
      nlohmann::json{{"status", {{"stage", "loading"}, {"message", "第一份"}}}},
      nlohmann::json{{"wait_file", "g1"}},
      nlohmann::json{{"status", {{"message", "第一份"}, {"stage", "loading"}}}},
      nlohmann::json{{"touch", "rewritten"}},
      nlohmann::json{{"wait_file", "g2"}},
      nlohmann::json{{"print", {{"message", "来自输出"}}}},
      nlohmann::json{{"status", {{"message", "第二份"}}}},
      nlohmann::json{{"touch", "changed"}},
      nlohmann::json{{"hang", true}},
  })));
  start();
  ASSERT_TRUE(browser_->host_process());
  ASSERT_TRUE(tick_until([&] { return browser_->status() == "第一份"; }));
  // Puts a foreign text into the status variable as a marker: if the rewritten but equal content
  // were handled again, it would be replaced by the first message.
  tk_->eval({"set", tk_->eval({browser_->status_label(), "cget", "-textvariable"}), "别处的文字"});
  kestrune::testing::write_file(root_ / "g1", "");
  ASSERT_TRUE(pump([&] { return file_exists("rewritten"); }));
  // Several ticks, so that the repeat is ignored lastingly and not just on the first look.
  for (int i = 0; i < 3; ++i) run_timer(MockupBrowser::HOST_TICK);
  EXPECT_EQ(browser_->status(), "别处的文字");
  // The line is queued before the tick that reads the changed file.
  kestrune::testing::write_file(root_ / "g2", "");
  // Ticks run only by hand, so the printed line stays queued while the file changes. One tick then
  // handles both, and the file's text stays last; in the opposite order the printed message would
  // remain.
  ASSERT_TRUE(pump([&] { return file_exists("changed") && browser_->pending_host_events() == 1; }));
  run_timer(MockupBrowser::HOST_TICK);
  EXPECT_EQ(browser_->status(), "第二份");
}

TEST_F(TemplateHostTest, EndingsLeaveTheirFinalStatus) {
  make_host_page();
  struct Case {
    const char* what;
    nlohmann::json script;
    std::string final_status;
  };
  // The first case sends a second error without a message, which must not wipe out the earlier
  // text, and exit 0 must not turn it into a normal closing. The last leaves a temporary behind,
  // which has to be removed like the status file.
  const std::vector<Case> cases = {
      {"error then exit 0",
       nlohmann::json::array({nlohmann::json{{"print", {{"stage", "error"}, {"message", "模板文件损坏"}}}},
                              nlohmann::json{{"print", {{"stage", "error"}}}}, nlohmann::json{{"exit", 0}}}),
       "模板文件损坏"},
      {"non-zero exit", nlohmann::json::array({nlohmann::json{{"exit", 3}}}), HOST_CRASHED},
      {"exit 0", nlohmann::json::array({nlohmann::json{{"status", {{"stage", "closing"}}}}}), HOST_CLOSED},
      {"ended between writing a status and renaming it",
       nlohmann::json::array({nlohmann::json{{"status", {{"stage", "loading"}}}},
                              nlohmann::json{{"status_unrenamed", {{"stage", "loading"}}}}, nlohmann::json{{"exit", 3}}}),
       HOST_CRASHED},
  };
  // All cases share one page, so each launch also shows that the ending before it left the page
  // ready for another host.
  for (const Case& c : cases) {
    launch(item(c.script));
    start();
    ASSERT_TRUE(browser_->host_process()) << c.what;
    ASSERT_TRUE(tick_until([&] { return browser_->host_frame().empty(); })) << c.what;
    EXPECT_EQ(browser_->status(), c.final_status) << c.what;
    EXPECT_EQ(tk_->eval({"winfo", "manager", browser_->canvas()}), "grid") << c.what;
    EXPECT_EQ(status_files(), 0u) << c.what;
    // The chain is over.
    EXPECT_FALSE(has_timer(MockupBrowser::HOST_TICK)) << c.what;
  }
}

// The host's words are outside text: addresses and tokens in them never reach
// the status line, neither while it runs nor as the final status.
TEST_F(TemplateHostTest, TheHostsWordsReachTheStatusLineInPublicWording) {
  make_host_page();
  launch(item(nlohmann::json::array(
      {nlohmann::json{{"print", {{"message", "正在连接 https://svc.example/api/v1?token=sk-live-123"}}}},
       nlohmann::json{{"wait_file", "go"}},
       nlohmann::json{{"print", {{"stage", "error"}, {"message", "下载失败 http://127.0.0.1:8080/pkg.zip?key=sk-9"}}}},
       nlohmann::json{{"exit", 0}}})));
  start();
  ASSERT_TRUE(browser_->host_process());
  // Waits for any change from the loading text, since the exact public wording is not fixed here.
  ASSERT_TRUE(tick_until([&] { return browser_->status() != HOST_LOADING; }));
  const std::string running = browser_->status();
  EXPECT_FALSE(running.empty());
  for (const char* secret : {"svc.example", "sk-live-123", "token="}) EXPECT_EQ(running.find(secret), std::string::npos) << running;
  kestrune::testing::write_file(root_ / "go", "");
  ASSERT_TRUE(tick_until([&] { return browser_->host_frame().empty(); }));
  const std::string final_status = browser_->status();
  EXPECT_FALSE(final_status.empty());
  // Exit 0 with no reported error would end in HOST_CLOSED, so this tells a cleaned error text
  // from a lost one.
  EXPECT_NE(final_status, HOST_CLOSED) << "the reported error stays";
  for (const char* secret : {"127.0.0.1", "8080", "sk-9", "pkg.zip"})
    EXPECT_EQ(final_status.find(secret), std::string::npos) << final_status;
}

TEST_F(TemplateHostTest, NoReadyWithinTheLimitTimesOutAndEndsTheTree) {
  make_host_page();
  // One grandchild stays an ordinary child and the other leaves the session, so with the host
  // itself three processes must end.
  launch(item(nlohmann::json::array({nlohmann::json{{"fork", "child"}}, nlohmann::json{{"fork", "setsid"}},
                                     nlohmann::json{{"hang", true}}})));
  start();
  ASSERT_TRUE(browser_->host_process());
  const std::vector<pid_t> tree = pids(3);
  ASSERT_EQ(tree.size(), 3u);
  // The clock has stood at 1000 since the launch. At 1060 the page still waits, and at 1060.5 it
  // gives up, so the limit itself is still in time.
  clock_ += 60;
  run_timer(MockupBrowser::HOST_TICK);
  EXPECT_EQ(browser_->status(), HOST_LOADING);
  clock_ += 0.5;
  run_timer(MockupBrowser::HOST_TICK);
  EXPECT_EQ(browser_->status(), HOST_TIMEOUT);
  EXPECT_TRUE(wait_gone(tree));
  ASSERT_TRUE(tick_until([&] { return browser_->host_frame().empty(); }));
  // The exit of the host that was just ended must not replace the reason already shown with a
  // crash or a normal closing.
  EXPECT_EQ(browser_->status(), HOST_TIMEOUT);
}

TEST_F(TemplateHostTest, BackWithARunningHostAsksAndOnYesEndsTheTree) {
  make_host_page();
  launch(item(nlohmann::json::array({nlohmann::json{{"fork", "child"}}, nlohmann::json{{"fork", "setsid"}},
                                     nlohmann::json{{"status", {{"message", "运行中"}}}},
                                     nlohmann::json{{"status_unrenamed", {{"message", "运行中"}}}},
                                     nlohmann::json{{"touch", "written"}}, nlohmann::json{{"hang", true}}})));
  start();
  ASSERT_TRUE(browser_->host_process());
  // Taken now because the page drops its process on back(). This is the keeper's id, which is
  // separate from those the host records for itself and its grandchildren.
  const pid_t keeper = browser_->host_process()->pid();
  const std::vector<pid_t> tree = pids(3);
  ASSERT_EQ(tree.size(), 3u);
  // The status file and the temporary of a write the host never finished.
  ASSERT_TRUE(pump([&] { return file_exists("written"); }));
  ASSERT_EQ(status_files(), 2u);

  // Answering no must change nothing: the frame stays and the host goes on running.
  dialogs_.yes_no_answers.push_back(false);
  browser_->back();
  ASSERT_EQ(dialogs_.calls.size(), 1u);
  EXPECT_EQ(dialogs_.calls[0].title, HOST_CLOSE_TITLE);
  EXPECT_EQ(dialogs_.calls[0].message, HOST_CLOSE_QUESTION);
  EXPECT_FALSE(browser_->host_frame().empty());
  EXPECT_TRUE(browser_->host_process()->running());

  dialogs_.yes_no_answers.push_back(true);
  browser_->back();
  EXPECT_TRUE(browser_->host_frame().empty());
  EXPECT_FALSE(browser_->host_process());
  EXPECT_TRUE(wait_gone(tree));
  // The old chain's tick does nothing; its status files wait for the next stop.
  const std::string before = browser_->status();
  run_timer(MockupBrowser::HOST_TICK);
  EXPECT_EQ(browser_->status(), before);
  // No zombie of the keeper waits for the next template: a zombie still
  // answers a signal test.
  EXPECT_TRUE(wait_gone({keeper})) << "the keeper " << keeper << " was not reaped";
  // back() ended the processes but left both files, the finished one and the temporary;
  // stop_host() clears them.
  EXPECT_EQ(status_files(), 2u);
  browser_->stop_host();
  // A second stop with nothing left to end or delete must do no harm.
  browser_->stop_host();
  EXPECT_EQ(status_files(), 0u);
}

}  // namespace
}  // namespace kestrune::mockups
