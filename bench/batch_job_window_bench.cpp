// The Tk thread of the main window while a half-price batch is prepared and
// submitted: the batch of GROUPS products (three reference files of REF_KB KiB
// each) times PROMPTS prompts, started by Start in the half-price mode as a
// user would start it, goes to a loopback OpenAI-style batch interface (the
// window's settings always name the relay). Every turn of the Tk thread is
// timed while the worker writes and uploads the input file; the process's
// peak resident memory is shown beside the bytes uploaded. The interface runs
// in a child process, so memory and CPU are the window's alone.
// Needs a display (run it under xvfb-run).
//   batch_job_window_bench [groups] [prompts] [ref_kb]   (defaults 100 10 2048)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "batch_job_inputs.h"
#include "bench_clock.h"
#include "core/builtin_service.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_names.h"
#include "platform/keystore.h"
#include "temp_main_window.h"
#include "tk_turns.h"

namespace fs = std::filesystem;
using kestrune::ProductImageApp;
using namespace kestrune::bench;
namespace names = kestrune::window_names;

namespace {

struct ServerProcess {
  pid_t pid = -1;
  int stop_fd = -1;
  std::string url;
  void stop() {
    if (pid <= 0) return;
    close(stop_fd);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Made before any thread of this process: the child serves until the parent
// closes its end of the pipe.
ServerProcess start_server() {
  int ready[2], stop[2];
  if (pipe(ready) != 0 || pipe(stop) != 0) std::exit(2);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(stop[1]);
    {
      DroppingBatchServer server;
      const std::string url = server.url("");
      if (write(ready[1], url.data(), url.size()) != static_cast<ssize_t>(url.size())) _exit(1);
      close(ready[1]);
      char c;
      while (read(stop[0], &c, 1) > 0) {
      }
    }
    _exit(0);
  }
  close(ready[1]);
  close(stop[0]);
  char buffer[256];
  const ssize_t n = read(ready[0], buffer, sizeof buffer);
  close(ready[0]);
  if (n <= 0) {
    std::fprintf(stderr, "the batch interface did not start\n");
    std::exit(2);
  }
  return {pid, stop[1], std::string(buffer, static_cast<std::size_t>(n))};
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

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

int main(int argc, char** argv) {
  const int groups = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int prompts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const long ref_kb = argc > 3 ? std::max(1L, std::atol(argv[3])) : 2048;

  ServerProcess server = start_server();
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
    app.apply_work_mode_ui();
    vars.set(names::INPUT_DIR_VAR, (work / "素材").string());
    vars.set(names::OUTPUT_DIR_VAR, (work / "输出").string());
    vars.set(names::GROUP_MODE_VAR, "每个子文件夹一组产品");
    vars.set(names::MAX_REFS_VAR, "3");
    vars.set(names::PROMPT_SOURCE_MODE_VAR, "手动10条提示词");
    app.prompt_values.clear();
    for (int p = 1; p <= prompts; ++p)
      app.prompt_values.push_back("第" + std::to_string(p) + "张：保持产品主体、材质与颜色不变，生成干净明亮的电商主图背景。");
    vars.set(names::GENERATION_MODE_VAR, "半价省钱模式");
    Turns settle;
    loop.run_until([] { return true; }, settle);

    std::ofstream("/proc/self/clear_refs") << "5";
    const long rss_before = status_kib("VmRSS");
    const auto start = Clock::now();
    app.tk().after(std::chrono::milliseconds(0), [&app] { app.tk().eval({*app.widget(names::START_BTN), "invoke"}); });
    Turns turns;
    const bool ended = loop.run_until(
        [&] {
          return !app.worker_alive.load() && state(app, names::START_BTN) == "normal" &&
                 state(app, names::STOP_BTN) == "disabled";
        },
        turns, std::chrono::minutes(30));
    const double wall_s = ms(start, Clock::now()) / 1000.0;
    const long peak = status_kib("VmHWM");

    std::uintmax_t uploaded = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work / "输出" / "_batch_jobs", ec))
      if (e.path().string().ends_with("_input.jsonl")) uploaded += e.file_size();
    const bool submitted = ended && app.current_batch_job_file.has_value();
    std::printf("half-price submission from the window: %d groups x %d prompts, 3 references of %ld KiB\n", groups,
                prompts, ref_kb);
    std::printf("  %s in %.2f s, input file %.1f MiB (%.0f MiB/s over the whole start), "
                "resident memory %ld MiB before, peak %ld MiB\n",
                submitted ? "submitted" : "NOT submitted", wall_s, uploaded / 1048576.0,
                uploaded / 1048576.0 / std::max(wall_s, 1e-3), rss_before / 1024, peak / 1024);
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
