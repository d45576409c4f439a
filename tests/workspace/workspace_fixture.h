#pragma once
// A stand-in main window for the workspace under Xvfb: its own interpreter,
// variables in memory, timers run by the test, a UI queue the test drains,
// recorded dialogs and header, and an entrance catalogue in a temporary
// installation whose copies and pictures the test writes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalog/default_catalog.h"
#include "catalog/entry_catalog.h"
#include "core/json_text.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "titles/page/title_writer_page.h"
#include "tools/batch_page/batch_image_tool.h"
#include "ui/dialogs.h"
#include "ui/timers.h"
#include "ui/tk.h"
#include "ui/variables.h"
#include "widgets/widget_support.h"
#include "workspace/shell/visual_workspace.h"
#include "workspace/workspace_neighbours.h"

namespace kestrune::testing {

namespace fs = std::filesystem;

class StandInWindow : public WorkspaceApp {
 public:
  StandInWindow() {
    ui::Tk::Options o;
    o.bare = true;
    tk_ = ui::Tk::create(o);
    tk_->eval({"wm", "geometry", ".", "1400x900+0+0"});
    // As the main window: the workspace's column follows the window's width.
    tk_->eval({"grid", "columnconfigure", ".", 0, "-weight", 1});
    paths = catalog::catalog_paths(tmp / "app", tmp / "user");
    fs::create_directories(paths.persistent_assets);
    catalogue = std::make_shared<catalog::EntryCatalog>(paths, catalog::CatalogHooks{});
    neighbours.title_writer_page = [this](ui::Tk& tk, const std::string& path, const TitleApiKeys& keys) {
      keys_seen.push_back(keys.openai + "|" + keys.volcengine);
      auto page = std::make_shared<titles::TitleWriterPage>(
          tk, path, std::map<std::string, std::string>{{"openai", keys.openai}, {"volcengine", keys.volcengine}});
      return NeighbourPage{page->path(), [page](bool light) { page->apply_theme(light); },
                           [this] { ++title_model_reloads; }, page};
    };
    neighbours.batch_image_tool_page = [this](ui::Tk& tk, const std::string& path) {
      tools::BatchToolHost host;
      host.ui_theme = [this] { return theme; };
      host.post = [this](std::function<void()> fn) { queue_ui_call(std::move(fn)); };
      host.dialogs = &dialog_log;
      host.timers = &manual_timers;
      auto page = std::make_shared<tools::BatchImageTool>(tk, path, std::move(host));
      batch_tool = page;
      return NeighbourPage{page->path(), [page](bool light) { page->apply_theme(light); }, {}, page};
    };
  }
  ~StandInWindow() override {
    queue.clear();
    if (tk_->root_exists()) tk_->eval({"destroy", "."});
  }

  ui::Tk& tk() override { return *tk_; }
  ui::VariableStore& variables() override { return vars; }
  ui::Dialogs& dialogs() override { return dialog_log; }
  ui::Timers& timers() override { return manual_timers; }
  void queue_ui_call(std::function<void()> fn) override {
    std::lock_guard lock(mu);
    queue.push_back(std::move(fn));
  }
  std::optional<std::string> widget(std::string_view name) override {
    auto it = widgets.find(std::string(name));
    if (it == widgets.end() || tk_->eval({"winfo", "exists", it->second}) != "1") return std::nullopt;
    return it->second;
  }
  std::string current_ui_theme() override { return theme; }
  std::shared_ptr<catalog::EntryCatalog> entrance_catalog() override { return catalogue; }
  const WorkspaceNeighbours& workspace_neighbours() override { return neighbours; }
  TitleApiKeys title_api_keys() override { return {"sk-openai", "sk-volc"}; }
  workspace::HeaderFlags header_flags() override { return flags; }
  void set_header_home_active(bool active) override { flags.home_active = active; }
  void set_header_other_active(bool active) override { flags.other_active = active; }
  void draw_mode_switch() override { events.push_back("draw"); }
  void select_work_mode(int x) override { events.push_back("mode " + std::to_string(x)); }
  bool generation_worker_alive() override { return worker_alive; }
  void open_page_image_collector() override { events.push_back("collector"); }
  void open_run_log_file() override { events.push_back("run log"); }
  void confirm_resume_generation() override { events.push_back("resume?"); }
  void update_prompt_source_ui() override {
    events.push_back("prompt source " + vars.get(workspace_names::PROMPT_SOURCE_MODE_VAR));
  }

  // Runs what the workers have queued so far.
  size_t drain() {
    std::vector<std::function<void()>> items;
    {
      std::lock_guard lock(mu);
      items.swap(queue);
    }
    for (auto& fn : items) fn();
    return items.size();
  }
  // Drains until `done` holds. A loaded machine decodes slowly: the 30 s cap
  // only ends a test that would otherwise hang.
  bool drain_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      drain();
      tk_->update();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A catalogue copy whose home list is the built-in one cut or extended to
  // `rows` entries, loaded at once.
  void write_home_rows(size_t rows) {
    ojson doc = catalog::build_default_entry_catalog();
    ojson home = ojson::array();
    for (size_t i = 0; i < rows; ++i) {
      ojson entry = doc["home"][i % doc["home"].size()];
      if (i >= doc["home"].size()) entry["id"] = "extra_" + std::to_string(i);
      home.push_back(entry);
    }
    doc["home"] = home;
    doc["version"] = ++version;
    fs::create_directories(paths.persistent_catalog_file.parent_path());
    std::ofstream(paths.persistent_catalog_file) << doc.dump();
    catalogue->reload_entry_catalog_if_changed(true);
  }

  TempDir tmp;
  catalog::CatalogPaths paths;
  std::shared_ptr<catalog::EntryCatalog> catalogue;
  std::unique_ptr<ui::Tk> tk_;
  ui::MemoryVariableStore vars;
  ui::RecordingDialogs dialog_log;
  ui::ManualTimers manual_timers;
  WorkspaceNeighbours neighbours;
  std::map<std::string, std::string> widgets;
  std::string theme = "dark";
  workspace::HeaderFlags flags;
  bool worker_alive = false;
  std::vector<std::string> events;
  std::vector<std::string> keys_seen;
  int title_model_reloads = 0;
  // The batch tool page the workspace built.
  std::shared_ptr<tools::BatchImageTool> batch_tool;
  long long version = 100;
  std::mutex mu;
  std::vector<std::function<void()>> queue;
};

class WorkspaceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(display_available(), "no display");
    window_ = std::make_unique<StandInWindow>();
  }
  void TearDown() override { ui::set_callback_error_handler({}); }
  std::string eval(const ui::Words& w) { return window_->tk().eval(w); }
  std::map<std::string, std::string> grid_info(const std::string& path) {
    std::map<std::string, std::string> out;
    auto items = widgets::split_words(eval({"grid", "info", path}));
    for (size_t i = 0; i + 1 < items.size(); i += 2) out[items[i]] = items[i + 1];
    return out;
  }
  void settle() {
    for (int i = 0; i < 10; ++i) {
      window_->tk().update();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Events, then the idle calls and timers queued on the window's manual
  // timers, three rounds.
  void settle_all() {
    for (int i = 0; i < 3; ++i) {
      settle();
      window_->manual_timers.run_pending();
    }
    settle();
  }
  // Commands of C++ handlers; Tk's own library loads procedures as it goes.
  std::set<std::string> our_commands() {
    std::set<std::string> out;
    for (const auto& name : widgets::split_words(eval({"info", "commands"})))
      if (name[0] != '.' && eval({"info", "procs", name}).empty() && name.find("::") == std::string::npos)
        out.insert(name);
    return out;
  }
  // `host` becomes the window; returns a finished workspace over it showing
  // the task page, settled.
  template <class Host>
  std::unique_ptr<VisualWorkspace> workspace_on_task_page(std::unique_ptr<Host> host) {
    window_ = std::move(host);
    auto ws = std::make_unique<VisualWorkspace>(*window_, 0);
    ws->finish();
    ws->show_img2img_task();
    settle_all();
    return ws;
  }
  std::vector<std::string> managed_pages(const VisualWorkspace& ws) {
    std::vector<std::string> out;
    // A page not built yet is not shown either.
    for (const auto& page : ws.pages())
      if (eval({"winfo", "exists", page}) == "1" && !eval({"winfo", "manager", page}).empty()) out.push_back(page);
    return out;
  }

  std::unique_ptr<StandInWindow> window_;
};

}  // namespace kestrune::testing
