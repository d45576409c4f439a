// The task page's form built on the Tk thread: the build itself, and the
// build with the first layout pass (update idletasks) of a shown page. Runs
// inside a finished main window, each run into a fresh page frame. Needs a
// display (run it under xvfb-run).
//   task_page_bench [runs]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "platform/keystore.h"
#include "workspace/task_page/task_page.h"

namespace kestrune::bench::task_page_bench {

namespace fs = std::filesystem;
using kestrune::ProductImageApp;

namespace {

using kestrune::bench::Clock;
using kestrune::bench::median;
using kestrune::bench::ms;

}  // namespace

int task_page_bench_main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  std::string tmpl = (fs::temp_directory_path() / "kestrune-task-page-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 2;
  const fs::path dir = tmpl;
  ::setenv("APPDATA", (dir / "roaming").c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
  kestrune::platform::KeyStore::instance().load_from_environment();
  std::vector<double> build, shown;
  {
    ProductImageApp::Options options;
    options.runtime_dir = dir / "app";
    fs::create_directories(options.runtime_dir);
    ProductImageApp app({}, options);
    auto& tk = app.tk();
    tk.eval({"update"});
    const std::string body = app.pages().workspace()->body();
    for (int i = 0; i < runs; ++i) {
      const std::string page = body + ".bench_task" + std::to_string(i);
      tk.eval({"ttk::frame", page, "-style", "PS.Workspace.TFrame", "-padding", kestrune::ui::Obj::list({16, 10})});
      tk.eval({"grid", "columnconfigure", page, 0, "-weight", 1});
      tk.eval({"grid", "rowconfigure", page, 1, "-weight", 1});
      const auto t0 = Clock::now();
      auto form = std::make_unique<kestrune::workspace::TaskPage>(app, page, kestrune::workspace::TaskPageHooks{});
      const auto t1 = Clock::now();
      // Pages not needed yet are not built yet.
      for (const auto& p : app.pages().workspace()->pages())
        if (tk.eval({"winfo", "exists", p}) == "1") tk.eval({"grid", "remove", p});
      tk.eval({"grid", page, "-row", 0, "-column", 0, "-sticky", "nsew"});
      tk.eval({"update", "idletasks"});
      const auto t2 = Clock::now();
      build.push_back(ms(t0, t1));
      shown.push_back(ms(t0, t2));
      form.reset();
      tk.eval({"destroy", page});
      tk.eval({"update"});
    }
  }
  fs::remove_all(dir);
  std::printf("task page build on the Tk thread: median %.1f ms\n", median(build));
  std::printf("task page build and first layout: median %.1f ms\n", median(shown));
  return 0;
}

}  // namespace kestrune::bench::task_page_bench
