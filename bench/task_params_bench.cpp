// The task page's parameter card and prompt rows on the Tk thread, inside a
// finished main window with the task page shown: refilling the rows with 100
// and with 1000 values (from the ten fixed rows, and again over rows that
// exist), and one layout pass of the filled card. Needs a display (run it
// under xvfb-run).
//   task_params_bench [runs]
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

namespace kestrune::bench::task_params_bench {

namespace fs = std::filesystem;
using kestrune::ProductImageApp;

using kestrune::bench::Clock;
using kestrune::bench::median;
using kestrune::bench::ms;

int task_params_bench_main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string tmpl = (fs::temp_directory_path() / "kestrune-task-params-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 2;
  const fs::path dir = tmpl;
  ::setenv("APPDATA", (dir / "roaming").c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
  kestrune::platform::KeyStore::instance().load_from_environment();
  struct Figure {
    size_t count;
    std::vector<double> grow, refill, shrink;
  };
  std::vector<Figure> figures{{100, {}, {}, {}}, {1000, {}, {}, {}}};
  std::vector<double> layout;
  {
    ProductImageApp::Options options;
    options.runtime_dir = dir / "app";
    fs::create_directories(options.runtime_dir);
    ProductImageApp app({}, options);
    auto& tk = app.tk();
    app.pages().workspace()->show_img2img_task();
    tk.eval({"update"});
    kestrune::workspace::TaskPage& page = app.pages().workspace()->task_page();
    for (Figure& f : figures) {
      std::vector<std::string> values;
      for (size_t i = 0; i < f.count; ++i) values.push_back("提示词 " + std::to_string(i) + "：白底产品图，柔和光线");
      for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        page.set_prompt_boxes(values);
        auto t1 = Clock::now();
        page.set_prompt_boxes(values);
        auto t2 = Clock::now();
        page.set_prompt_boxes({});
        auto t3 = Clock::now();
        f.grow.push_back(ms(t0, t1));
        f.refill.push_back(ms(t1, t2));
        f.shrink.push_back(ms(t2, t3));
        tk.eval({"update"});
      }
    }
    page.set_prompt_boxes(std::vector<std::string>(100, "p"));
    tk.eval({"update"});
    for (int r = 0; r < runs * 4; ++r) {
      const auto t0 = Clock::now();
      page.layout_task_params();
      layout.push_back(ms(t0, Clock::now()));
      tk.eval({"update"});
    }
  }
  fs::remove_all(dir);
  for (const Figure& f : figures)
    std::printf("set_prompt_boxes %zu values: from 10 rows %.1f ms, over existing rows %.1f ms, back to 10 %.1f ms\n",
                f.count, median(f.grow), median(f.refill), median(f.shrink));
  std::printf("layout_task_params, one pass on the filled card: median %.2f ms\n", median(layout));
  return 0;
}

}  // namespace kestrune::bench::task_params_bench
