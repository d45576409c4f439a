#pragma once
// A template browser under Xvfb on a bare Tk root, over the loopback template
// service: manual timers, a UI queue the test drains, a temporary program
// folder naming the service, and a temporary template folder.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "catalog/entry_catalog.h"
#include "core/json_text.h"
#include "fakes/template_service_fake.h"
#include "images/image_fixtures.h"
#include "mockup_core/mockup_client.h"
#include "mockup_core/personal_templates.h"
#include "mockups/mockup_browser.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "ui/timers.h"
#include "ui/tk.h"

namespace kestrune::mockups {

namespace fs = std::filesystem;

class BrowserFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
    ui::Tk::Options o;
    o.bare = true;
    tk_ = ui::Tk::create(o);
    tk_->eval({"wm", "geometry", ".", "1300x800+0+0"});
    tk_->eval({"frame", ".page"});
    tk_->eval({"pack", ".page", "-fill", "both", "-expand", 1});
    paths_ = catalog::catalog_paths(tmp_ / "app", tmp_ / "user");
    catalogue_ = std::make_shared<catalog::EntryCatalog>(paths_, catalog::CatalogHooks{});
    env_.set("LOCALAPPDATA", (tmp_ / "local").string());
    fs::create_directories(tmp_ / "program");
    kestrune::testing::write_file(tmp_ / "program" / "runtime_api_config.json",
                                  ojson{{"server", {{"base_url", service_.base_url()}}}}.dump());
  }
  void TearDown() override {
    if (browser_) browser_->stop_host();
    browser_.reset();
    if (tk_ && tk_->root_exists()) tk_->eval({"destroy", "."});
  }

  MockupBrowser::Services services() {
    MockupBrowser::Services s;
    s.catalog = catalogue_;
    s.theme = [this] { return theme_; };
    s.palette = [this](std::string_view key) { return key == "root" ? std::string("#101010") : std::string("#eeeeee"); };
    s.workspace_background = [this] { return workspace_bg_; };
    s.show_home = [this] { ++home_shown_; };
    s.timers = &timers_;
    s.post = [this](std::function<void()> fn) { queue_.post(std::move(fn)); };
    const fs::path program = tmp_ / "program";
    s.fetch_catalog = [program, this] {
      if (gate_) gate_();
      return fetch_catalog(program);
    };
    s.base_url = [program] { return base_url(program); };
    s.download = [program](const fs::path& root, const ojson& item, const DownloadProgress& progress) {
      return download(root, item, progress, program);
    };
    s.machine_id = [this] { return machine_; };
    return s;
  }
  // The services of a page that starts the fake host installed in `program`.
  MockupBrowser::Services host_services(ui::Dialogs& dialogs, const fs::path& program, std::function<double()> clock) {
    MockupBrowser::Services s = services();
    s.dialogs = &dialogs;
    s.clock = std::move(clock);
    s.program_dir = [program] { return program; };
    return s;
  }
  MockupBrowser& make(MockupBrowser::Services s) {
    browser_ = std::make_unique<MockupBrowser>(*tk_, ".page", std::move(s));
    tk_->eval({"grid", browser_->path(), "-sticky", "nsew"});
    tk_->eval({"grid", "columnconfigure", ".page", 0, "-weight", 1});
    tk_->eval({"grid", "rowconfigure", ".page", 0, "-weight", 1});
    pump([] { return false; }, 20);
    return *browser_;
  }
  MockupBrowser& make() { return make(services()); }

  // Runs Tk events and the UI queue until `done` holds (at most a generous
  // cap), or for `rounds` rounds when it never does.
  template <class Done>
  bool pump(Done done, int rounds = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; rounds == 0 || i < rounds; ++i) {
      tk_->update();
      queue_.drain(1000, std::chrono::steady_clock::time_point::max(), [](std::exception_ptr e) { std::rethrow_exception(e); });
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }

  // Runs the one pending timer of that delay.
  bool run_timer(std::chrono::milliseconds delay) {
    for (const auto& p : timers_.pending())
      if (p.delay == delay) return timers_.run(p.id);
    return false;
  }
  bool has_timer(std::chrono::milliseconds delay) const {
    for (const auto& p : timers_.pending())
      if (p.delay == delay) return true;
    return false;
  }
  // Runs the host's start (idle timers and the frame's retries, an automatic
  // download's start among them) until `done` holds.
  template <class Done>
  bool run_start_timers(Done done) {
    return pump([&] {
      for (const auto& p : timers_.pending())
        if (p.idle || p.delay == MockupBrowser::SURFACE_RETRY_DELAY) {
          timers_.run(p.id);
          break;
        }
      return done();
    });
  }
  // Runs the pending idle start of a host and its frame retries until the
  // host runs or the opening ended.
  void start_host() {
    ASSERT_TRUE(run_start_timers([&] { return browser_->host_process() || browser_->host_frame().empty(); }));
  }
  // Supervision ticks until `done` holds (generous cap).
  template <class Done>
  bool tick_until(Done done) {
    return pump([&] {
      if (done()) return true;
      run_timer(MockupBrowser::HOST_TICK);
      return done();
    });
  }
  static std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  void refresh_now() {
    browser_->refresh();
    ASSERT_TRUE(pump([&] { return !browser_->loading(); }));
  }

  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (size_t i = 0; i < browser_->tiles().size(); ++i) out.push_back(browser_->tile_item(i).value("title", ""));
    return out;
  }
  size_t tile_titled(const std::string& title) {
    for (size_t i = 0; i < browser_->tiles().size(); ++i)
      if (browser_->tile_item(i).value("title", "") == title) return i;
    ADD_FAILURE() << "no tile " << title;
    return 0;
  }
  // One pixel of a photo image as "r g b".
  std::string photo_pixel(const std::string& photo, int x, int y) { return tk_->eval({photo, "get", x, y}); }

  // A published template whose preview is served by the fake.
  ojson template_entry(const std::string& id, const std::string& group, const std::string& title,
                       const std::string& picture) {
    ojson item = service_.serve_package(id + ".jpg", picture, id, 1);
    item["title"] = title;
    item["group"] = group;
    item["preview"] = item["url"];
    return item;
  }

  kestrune::testing::TempDir tmp_;
  kestrune::testing::EnvGuard env_;
  kestrune::testing::TemplateServiceFake service_;
  catalog::CatalogPaths paths_;
  std::shared_ptr<catalog::EntryCatalog> catalogue_;
  std::unique_ptr<ui::Tk> tk_;
  ui::ManualTimers timers_;
  ui::UiQueue queue_;
  std::unique_ptr<MockupBrowser> browser_;
  std::string theme_ = "dark";
  std::string workspace_bg_ = "#1b1b1b";
  int home_shown_ = 0;
  std::optional<std::string> machine_ = std::string("0123456789abcdef");
  std::function<void()> gate_;
};

}  // namespace kestrune::mockups
