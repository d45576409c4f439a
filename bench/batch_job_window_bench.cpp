// The Tk thread of the main window while a half-price batch is prepared and
// submitted: the batch of GROUPS products (three reference files of REF_KB KiB
// each) times PROMPTS prompts, started by Start in the half-price mode as a
// user would start it, goes to a loopback OpenAI-style batch interface (the
// window's settings always name the relay). Every turn of the Tk thread is
// timed while the worker writes and uploads the input file; the process's
// peak resident memory is shown beside the bytes uploaded. The interface runs
// in a child process, so memory and CPU are the window's alone.
// Needs a display (run it under xvfb-run).
//   batch_job_window_bench [groups] [prompts] [ref_kb]   (defaults 100 10 512:
// 1,000 tasks and an input file of about 2 GiB)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "batch_job_inputs.h"
#include "bench_clock.h"
#include "child_server.h"
#include "core/builtin_service.h"
#include "core/prompt_library.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/settings/work_modes.h"
#include "mainwindow/window_names.h"
#include "platform/keystore.h"
#include "temp_main_window.h"
#include "tk_turns.h"

namespace kestrune::bench::batch_job_window_bench {

namespace fs = std::filesystem;
using kestrune::ProductImageApp;
using namespace kestrune::bench;
namespace names = kestrune::window_names;

namespace {

std::string state(ProductImageApp& app, std::string_view button) {
  return app.tk().eval({*app.widget(button), "cget", "-state"});
}

// The relay route of the built-in service on the loopback interface, with
// the key that the window's settings will carry.
void route_to(const std::string& url) {
  kestrune::platform::KeyStore::instance().set("QVRN_IMAGE_API_KEY", "sk-bench-window-0001");
  kestrune::BuiltinServiceValues v = *kestrune::builtin_service();
  const kestrune::ojson route = {{"name", "基准线路"},
                                 {"protocol", "openai_image"},
                                 {"credential_key", "image"},
                                 {"edit_url", url + "/v1/images/edits"},
                                 {"generation_url", url + "/v1/images/generations"},
                                 {"models", {{"1K", "gpt-image-2"}, {"2K", "gpt-image-2"}, {"4K", "gpt-image-2"}}}};
  v.image_cfg = {{"active_route", "r1"}, {"routes", {{"r1", route}}}, {"failure_threshold", 10}};
  v.route.cfg = route;
  v.image_protocol = "openai_image";
  v.image_models = route["models"];
  v.edit_url = url + "/v1/images/edits";
  kestrune::replace_builtin_service(std::move(v));
}

}  // namespace

int batch_job_window_bench_main(int argc, char** argv) {
  const int groups = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int prompts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const long ref_kb = argc > 3 ? std::max(1L, std::atol(argv[3])) : 512;

  // Before any thread of this process.
  auto started = start_server_process<DroppingBatchServer>([](DroppingBatchServer& s) { return s.url(""); });
  if (!started) {
    std::fprintf(stderr, "the batch interface did not start\n");
    return 2;
  }
  ServerProcess server = *started;
  int rc = 0;
  {
    TempMainWindow window("kestrune-batch-job-window", [](const fs::path&) {});
    ProductImageApp& app = window.app();
    route_to(server.url);
    const fs::path work = app.runtime_dir() / "bench";
    make_inputs(work, groups, ref_kb);
    TkTurns loop(app.tk());
    Turns startup;
    loop.run_until([start = Clock::now()] { return ms(start, Clock::now()) > 2000; }, startup);

    auto& vars = app.variables();
    vars.set(names::WORK_MODE_VAR, "图生图");
    app.work_modes().apply();
    vars.set(names::INPUT_DIR_VAR, (work / "素材").string());
    vars.set(names::OUTPUT_DIR_VAR, (work / "输出").string());
    vars.set(names::GROUP_MODE_VAR, "每个子文件夹一组产品");
    // Three references per product: the single-reference mode sends one.
    vars.set(names::REF_MODE_VAR, std::string(kestrune::MULTI_REFERENCE_KEY));
    vars.set(names::MAX_REFS_VAR, "3");
    vars.set(names::PROMPT_SOURCE_MODE_VAR, "手动10条提示词");
    // The prompt count also bounds the typed prompts.
    vars.set(names::BUILTIN_PROMPT_COUNT_VAR, std::to_string(prompts));
    std::vector<std::string> typed;
    for (int p = 1; p <= prompts; ++p)
      typed.push_back("第" + std::to_string(p) + "张：保持产品主体、材质与颜色不变，生成干净明亮的电商主图背景。");
    app.window_settings().set_prompt_values(std::move(typed));
    vars.set(names::GENERATION_MODE_VAR, "半价省钱模式");
    Turns settle;
    loop.run_until([] { return true; }, settle);

    reset_peak();
    const double rss_before = status_mib("VmRSS");
    const auto start = Clock::now();
    app.tk().after(std::chrono::milliseconds(0), [&app] { app.tk().eval({*app.widget(names::START_BTN), "invoke"}); });
    Turns turns;
    const bool ended = loop.run_until(
        [&] {
          return !app.run_control().worker_alive() && state(app, names::START_BTN) == "normal" &&
                 state(app, names::STOP_BTN) == "disabled";
        },
        turns, std::chrono::minutes(30));
    const double wall_s = ms(start, Clock::now()) / 1000.0;
    const double peak = peak_mib();

    std::uintmax_t uploaded = 0;
    std::size_t tasks = 0, references = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work / "输出" / "_batch_jobs", ec)) {
      if (e.path().string().ends_with("_input.jsonl")) uploaded += e.file_size();
      if (e.path().string().ends_with("_manifest.json")) {
        std::ifstream in(e.path());
        tasks += kestrune::ojson::parse(in).size();
      }
    }
    // The references of the first task, from the first line of the input file.
    for (const auto& e : fs::directory_iterator(work / "输出" / "_batch_jobs", ec))
      if (e.path().string().ends_with("_input.jsonl")) {
        std::ifstream in(e.path());
        std::string line;
        std::getline(in, line);
        references = kestrune::ojson::parse(line)["body"].value("images", kestrune::ojson::array()).size();
      }
    const bool submitted = ended && app.run_control().current_batch_job_file().has_value();
    std::printf("half-price submission from the window: %d groups x %d prompts, 3 references of %ld KiB\n", groups,
                prompts, ref_kb);
    std::printf("  %zu tasks of %zu references each\n", tasks, references);
    std::printf("  %s in %.2f s, input file %.1f MiB (%.0f MiB/s over the whole start), "
                "resident memory %.0f MiB before, peak %.0f MiB\n",
                submitted ? "submitted" : "NOT submitted", wall_s, uploaded / 1048576.0,
                uploaded / 1048576.0 / std::max(wall_s, 1e-3), rss_before, peak);
    print_turns("Tk thread", turns);
    if (!submitted) {
      std::fprintf(stderr, "the submission did not end with a job file\n%s\n",
                   app.tk().eval({*app.widget(names::LOG_TEXT), "get", "1.0", "end"}).c_str());
      rc = 1;
    }
  }
  server.stop();
  return rc;
}

}  // namespace kestrune::bench::batch_job_window_bench
