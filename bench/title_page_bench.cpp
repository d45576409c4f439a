// The title writer page while a whole run floods it: PHOTOS small photos
// answered by the loopback chat fake after REPLY_MS milliseconds, 20 requests
// at once, both outputs on; every log line, progress step and status reaches
// the page through the window's UI queue and drain tick. Every turn of the Tk
// thread is timed (see tk_turns.h). Also times the page's reload_models, as
// the workspace runs it before each showing of the page. Needs a display
// (run it under xvfb-run).
//   title_page_bench PHOTOS [REPLY_MS] [RELOADS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "title_bench_folder.h"
#include "titles/page/title_writer_page.h"
#include "tk_turns.h"
#include "ui/dialogs.h"
#include "ui/tk.h"

namespace kestrune::bench::title_page_bench {

namespace fs = std::filesystem;
using namespace kestrune;
using namespace kestrune::bench;

int title_page_bench_main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: title_page_bench PHOTOS [REPLY_MS] [RELOADS]\n");
    return 2;
  }
  const std::size_t photos = std::strtoul(argv[1], nullptr, 10);
  const int reply_ms = argc > 2 ? std::atoi(argv[2]) : 5;
  const int reloads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 50;
  TitleBenchFolder folder(photos, reply_ms);
  const testing::TempDir& home = folder.home;
  const std::string& base = folder.base;
  const fs::path& input = folder.input;
  // A model list of a realistic length; the run's model takes 20 at once.
  ojson list = ojson::array();
  list.push_back({{"name", "模型"}, {"provider", "openai"}, {"model", "gpt-5.6-sol"}, {"base_url", base}});
  for (int i = 0; i < 11; ++i)
    list.push_back({{"name", "火山模型" + std::to_string(i)}, {"provider", "volcengine"}, {"model", "v"}});
  testing::write_file(home.path() / "KestruneAI" / fs::u8path("标题模型") / "title_models.json",
                      ojson({{"version", 999}, {"models", list}}).dump());

  ui::Tk::Options o;
  o.bare = true;
  auto tk = ui::Tk::create(o);
  tk->eval({"wm", "geometry", ".", "1400x900+0+0"});
  TkTurns loop(*tk);
  ui::RecordingDialogs dialogs;
  titles::TitleWriterServices services;
  services.dialogs = &dialogs;
  services.post = [&loop](std::function<void()> fn) { loop.post(std::move(fn)); };
  services.program_dir = KESTRUNE_TEMPLATES_DIR;
  services.current_keys = [] { return std::map<std::string, std::string>{{"openai", "sk-bench-0123456789"}}; };
  titles::TitleWriterPage page(*tk, ".title", {}, services);
  tk->eval({"grid", ".title", "-sticky", "nsew"});
  Turns settle;
  loop.run_until([] { return true; }, settle);

  std::vector<double> reload_ms;
  for (int i = 0; i < reloads; ++i) {
    const auto a = Clock::now();
    page.reload_models();
    reload_ms.push_back(ms(a, Clock::now()));
  }
  std::sort(reload_ms.begin(), reload_ms.end());

  const titles::TitleWriterVariables& v = page.variables();
  tk->eval({"set", v.model, "模型"});
  tk->eval({"set", v.input, input.string()});
  tk->eval({"set", v.output, (home / "结果").string()});
  tk->eval({"set", v.rename, "1"});
  Turns run;
  const auto start = Clock::now();
  page.start();
  if (!dialogs.calls.empty()) {
    std::fprintf(stderr, "start refused: %s\n", dialogs.calls[0].message.c_str());
    return 1;
  }
  const bool finished = loop.run_until(
      [&] { return page.value(v.status).starts_with("任务结束"); }, run, std::chrono::minutes(20));
  const double wall = ms(start, Clock::now());
  if (!finished) {
    std::fprintf(stderr, "the run did not end\n");
    return 1;
  }
  const std::string log = tk->eval({page.widgets().log, "get", "1.0", "end-1c"});
  const auto lines = std::count(log.begin(), log.end(), '\n') + 1;
  std::printf("title page: %zu photos, replies after %d ms, 20 at once: %.0f ms, %ld log lines\n", photos, reply_ms,
              wall, static_cast<long>(lines));
  print_turns("Tk thread", run);
  std::printf("  reload_models (%d models): median %.2f ms, longest %.2f ms over %d calls\n",
              static_cast<int>(list.size()), reload_ms[reload_ms.size() / 2], reload_ms.back(), reloads);
  return 0;
}

}  // namespace kestrune::bench::title_page_bench
