// The real window's pending-update prompt with a template open on the
// free-mockup page: the host and every process it started are ended before
// the updater is started.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fakes/template_host/fake_host_program.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_control.h"
#include "mockups/mockup_browser.h"
#include "support/test_support.h"
#include "support/x11_windows.h"

namespace kestrune {
namespace {

using testing::TempDir;

// A zombie not yet reaped by its keeper has ended too.
bool gone(pid_t pid) {
  // State 0 means that no such process was found.
  const char state = testing::process_state(pid);
  return state == 0 || state == 'Z';
}

// Builds the real window over a fake template host and gives the test two waiting helpers: pump()
// for conditions in the window and host_pids() for the processes the host reports.
class UpdateStopsTemplateHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
    // The fake host and its keeper go into the runtime folder before the window is created over
    // that folder.
    kestrune::testing::install_fake_template_host(runtime_.path(), KESTRUNE_FAKE_TEMPLATE_HOST, KESTRUNE_KEEPER);
    kestrune::testing::write_file(runtime_.path() / "runtime_api_config.json",
                                  ojson{{"server", {{"base_url", "http://127.0.0.1:9"}}}}.dump());
    fs::create_directories(root_);
    ProductImageApp::Hooks hooks;
    // The window's own layout, keeping a handle on the page it builds.
    hooks.build_ui = [this](ProductImageApp& app) {
      WorkspaceNeighbours neighbours = app.pages().neighbours();
      // The original maker is copied out first; the wrapper calls this copy, as calling the
      // replaced member would call the wrapper again.
      auto make = neighbours.mockup_browser;
      neighbours.mockup_browser = [this, make](ui::Tk& tk, const std::string& parent) {
        NeighbourMockupBrowser made = make(tk, parent);
        // The owner comes back without its real type. The static cast checks nothing, so it holds
        // only while the maker builds a MockupBrowser.
        browser_ = std::static_pointer_cast<mockups::MockupBrowser>(made.owner);
        return made;
      };
      // The neighbours must be in place before build_ui() uses them to make the pages.
      app.pages().set_neighbours(std::move(neighbours));
      app.build_ui();
    };
    ProductImageApp::Options options;
    options.runtime_dir = runtime_.path();
    options.dialogs = dialogs_;
    options.open_file = [](const fs::path&) {};
    app_ = std::make_unique<ProductImageApp>(hooks, options);
  }

  // Runs Tk events until `done` holds or 30 seconds pass. The condition is asked once more at the
  // end, so the result is its state on return; `done` may be called many times.
  template <class Done>
  bool pump(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      app_->tk().update();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  // Reads the whole file again in each round, because processes add their lines while they start.
  // After a timeout it returns what it has, so the caller must check the size.
  std::vector<pid_t> host_pids(size_t count) {
    std::vector<pid_t> out;
    pump([&] {
      out.clear();
      std::ifstream lines(root_ / "fake_host_pids.txt");
      std::string role;
      pid_t pid;
      while (lines >> role >> pid) out.push_back(pid);
      return out.size() >= count;
    });
    return out;
  }

  TempDir runtime_, templates_;
  // Built from templates_, so it has to stay declared after it.
  fs::path root_ = templates_.path() / "模版";
  std::shared_ptr<ui::RecordingDialogs> dialogs_ = std::make_shared<ui::RecordingDialogs>();
  std::weak_ptr<mockups::MockupBrowser> browser_;
  // Declared last and so destroyed first, while the folders and the dialogs it uses still exist.
  std::unique_ptr<ProductImageApp> app_;
};

TEST_F(UpdateStopsTemplateHostTest, TheHostTreeEndsBeforeTheUpdaterStarts) {
  app_->pages().workspace()->show_free_mockup_home();
  // From here on the test shares ownership of the page, which keeps it alive through the stop.
  auto browser = browser_.lock();
  ASSERT_TRUE(browser);
  ASSERT_TRUE(pump([&] { return app_->tk().eval({"winfo", "ismapped", browser->path()}) == "1"; }));
  ojson item = {{"id", "tpl-1"}, {"title", "模板"}};
  // The script makes a tree of three: the host, a plain child and one started with setsid. A new
  // session leaves the host's process group, so a signal to that group alone would miss it. The
  // hang keeps the host from ending by itself.
  item["fake_host"] = ojson::array({{{"fork", "child"}}, {{"fork", "setsid"}}, {{"hang", true}}});
  browser->launch(item, root_, root_ / "tpl-1.zip");
  ASSERT_TRUE(pump([&] { return browser->host_process() != nullptr; }))
      << (dialogs_->calls.empty() ? browser->status() : dialogs_->calls.back().message);
  const std::vector<pid_t> tree = host_pids(3);
  ASSERT_EQ(tree.size(), 3u);
  // Read before the stop, so the updater's start below can still ask whether it runs.
  const auto keeper = browser->host_process();

  // The stop returns at once and the keeper ends the tree meanwhile; nothing
  // else could end it here, as no Tk event runs inside the updater's start.
  std::vector<bool> ended_at_launch;
  // Only the launch is replaced; the other services stay as the window set them.
  UpdateServices services = app_->run_control().update_services();
  services.launch_client_update = [&](const ojson&, const std::string&) {
    // Waits at most ten seconds, so a process that is never ended fails the comparison below
    // instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto all_gone = [&] {
      for (pid_t pid : tree)
        if (!gone(pid)) return false;
      return !keeper->running();
    };
    while (!all_gone() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Records one result for each process and one for the keeper rather than asserting here. If
    // the launch is never reached the list stays empty, which fails the comparison too.
    for (pid_t pid : tree) ended_at_launch.push_back(gone(pid));
    ended_at_launch.push_back(!keeper->running());
    return true;
  };
  app_->run_control().set_update_services(std::move(services));
  service::UpdateCheckResult update;
  update.client_update_available = true;
  update.manifest = ojson::parse(R"({"client": {"version": "9.0"}})");
  update.base_url = "https://svc.example";
  app_->run_control().remember_client_update(update);
  // One answer, yes, for the single question that starts the update.
  dialogs_->yes_no_answers = {true};
  app_->run_control().maybe_prompt_pending_update();
  // Three processes and the keeper make four entries, all of which must be true. They are read
  // right after the prompt returns, so the launch has to happen within that call.
  EXPECT_EQ(ended_at_launch, std::vector<bool>(tree.size() + 1, true)) << "the host, its two grandchildren, the keeper";
}

}  // namespace
}  // namespace kestrune
