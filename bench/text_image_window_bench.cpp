// The stand-alone text-to-image window in the real main window, its run sent
// to a loopback provider that answers every prompt at once with a large PNG
// (a smooth photo-like picture, in the JSON reply as base64). Start is
// pressed as a user presses it; every turn of the Tk thread is timed while
// the run's cards, progress and status land. The provider runs in a process
// of its own, so the process's CPU time is the program's alone.
// Needs a display (run it under xvfb-run).
//   text_image_window_bench [prompts] [concurrency] [side of the picture] [seconds to keep the window]
// (defaults 200, 20, 2048 and 0).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_clock.h"
#include "child_server.h"
#include "core/builtin_service.h"
#include "core/json_text.h"
#include "fakes/provider_fake.h"
#include "images/image_fixtures.h"
#include "imaging/image_bytes_urls.h"
#include "mainwindow/child_windows/child_windows.h"
#include "mainwindow/text_image_window/text_image_window.h"
#include "platform/keystore.h"
#include "temp_main_window.h"
#include "tk_turns.h"

namespace kestrune::bench::text_image_window_bench {

namespace fs = std::filesystem;
using kestrune::ProductImageApp;
using kestrune::TextImageWindow;
using kestrune::testing::ProviderFake;
using kestrune::testing::ProviderReply;
using namespace kestrune::bench;

namespace {

struct ProviderProcess {
  ServerProcess server;
  std::string generation_url;
  std::string edit_url;
  void stop() { server.stop(); }
};

// The provider answers every generation with the same picture of `side`
// pixels; it serves until the parent closes the pipe. Made before any thread.
ProviderProcess start_provider(int side, std::size_t& reply_bytes) {
  auto server = start_server_process<ProviderFake>([side](ProviderFake& fake) {
    kestrune::imaging::ensure_image_library();
    const std::string png = kestrune::testing::png_of(kestrune::testing::photo(side, side));
    const kestrune::ojson body = {{"created", 1}, {"data", {{{"b64_json", kestrune::base64_encode(png)}}}}};
    fake.set_recording(false);
    ProviderReply reply = ProviderReply::json(body);
    // With a parameter the loopback server sends the body as it is, as a
    // provider behind a plain gateway does, instead of compressing several
    // MiB per reply.
    reply.content_type = "application/json; charset=utf-8";
    const std::string length = std::to_string(reply.body.size());
    fake.set_standing(kestrune::testing::PROVIDER_GENERATIONS_PATH, reply);
    return length + "\n" + fake.generation_url() + "\n" + fake.edit_url();
  });
  if (!server) std::exit(2);
  // The child hands back its reply's size and its two addresses, a line each.
  const std::string& lines = server->url;
  const auto first = lines.find('\n');
  const auto second = lines.find('\n', first + 1);
  if (first == std::string::npos || second == std::string::npos) std::exit(2);
  reply_bytes = std::strtoul(lines.substr(0, first).c_str(), nullptr, 10);
  return {*server, lines.substr(first + 1, second - first - 1), lines.substr(second + 1)};
}

}  // namespace

int text_image_window_bench_main(int argc, char** argv) {
  const int prompts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int concurrency = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 20) : 20;
  const int side = argc > 3 ? std::max(16, std::atoi(argv[3])) : 2048;
  const int keep_s = argc > 4 ? std::max(0, std::atoi(argv[4])) : 0;

  std::size_t reply_bytes = 0;
  ProviderProcess provider = start_provider(side, reply_bytes);
  ::setenv("QVRN_IMAGE_API_KEY", "sk-bench-image-0001", 1);
  {
    TempMainWindow window("kestrune-text-image-window", [](const fs::path&) {});
    ProductImageApp& app = window.app();
    kestrune::BuiltinServiceValues service = *kestrune::builtin_service();
    const kestrune::ojson route = {{"name", "测试线路"},
                                   {"protocol", "openai_image"},
                                   {"credential_key", "image"},
                                   {"edit_url", provider.edit_url},
                                   {"generation_url", provider.generation_url},
                                   {"models", {{"1K", "gpt-image-2"}, {"2K", "gpt-image-2"}, {"4K", "gpt-image-2"}}}};
    service.image_cfg = {{"active_route", "r1"}, {"routes", {{"r1", route}}}, {"failure_threshold", 10}};
    service.route.cfg = route;
    service.image_protocol = "openai_image";
    service.image_models = route["models"];
    kestrune::replace_builtin_service(std::move(service));
    TkTurns loop(app.tk());
    Turns startup;
    loop.run_until([start = Clock::now()] { return ms(start, Clock::now()) > 2000; }, startup);

    std::shared_ptr<TextImageWindow> w = app.child_windows().open_text_to_image_window();
    auto& vars = app.variables();
    std::string text;
    for (int i = 1; i <= prompts; ++i) text += "第" + std::to_string(i) + "张：白色背景上的陶瓷茶杯，柔和光线\n";
    app.tk().eval({w->prompt_text, "insert", "1.0", text});
    w->update_detected(true);
    const fs::path out = app.runtime_dir() / "文生图输出";
    vars.set(w->output_dir_var, out.string());
    vars.set(w->concurrency_var, std::to_string(concurrency));
    vars.set(w->format_var, "png");
    vars.set(w->background_var, "正常");
    vars.set(w->level_var, side >= 2048 ? "2K" : "1K");
    Turns settle;
    loop.run_until([] { return true; }, settle);

    Turns turns;
    const double cpu = process_cpu_s();
    const auto start = Clock::now();
    app.tk().after(std::chrono::milliseconds(0), [&] { app.tk().eval({w->start_btn, "invoke"}); });
    const bool ended = loop.run_until(
        [&] {
          return w->live_runs->load() == 0 && app.tk().eval({w->start_btn, "cget", "-state"}) == "normal" &&
                 w->cards.size() == static_cast<std::size_t>(prompts);
        },
        turns, std::chrono::minutes(30));
    const double wall_s = ms(start, Clock::now()) / 1000.0;
    const double cpu_s = process_cpu_s() - cpu;
    const std::string status = vars.get(w->status_var);
    if (!ended) {
      std::fprintf(stderr, "the run did not end with %d cards (%zu; status %s)\n", prompts, w->cards.size(),
                   status.c_str());
      provider.stop();
      return 1;
    }
    std::printf("text-to-image window: %d prompts at concurrency %d, provider answering at once with %dx%d PNG "
                "(%.1f MiB reply)\n",
                prompts, concurrency, side, side, static_cast<double>(reply_bytes) / (1 << 20));
    std::printf("  run %.2f s (%.1f images/s), process CPU %.1f ms per image (%.2f s in all); status \"%s\"\n",
                wall_s, prompts / wall_s, cpu_s * 1000.0 / prompts, cpu_s, status.c_str());
    print_turns("Tk thread", turns);
    if (keep_s > 0) {
      Turns kept;
      loop.run_until([start = Clock::now(), keep_s] { return ms(start, Clock::now()) > keep_s * 1000.0; }, kept,
                     std::chrono::seconds(keep_s + 5));
    }
  }
  provider.stop();
  return 0;
}

}  // namespace kestrune::bench::text_image_window_bench
