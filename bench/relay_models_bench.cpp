// The Tk thread while the model manager reads the relay's model list: the
// whole main window, its dialog's "从接口读取模型" pressed, the loopback relay
// answering each list request only after DELAY ms. Every turn of the Tk
// thread until the success box is timed (see tk_turns.h). Needs a display.
//   relay_models_bench [runs] [delay_ms]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_clock.h"
#include "core/builtin_service.h"
#include "fakes/provider_fake.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/window_names.h"
#include "temp_main_window.h"
#include "tk_turns.h"
#include "ui/dialogs.h"

namespace kestrune::bench::relay_models_bench {

namespace fs = std::filesystem;
using kestrune::ProductImageApp;
using kestrune::testing::ProviderFake;
using kestrune::testing::ProviderReply;
using namespace kestrune::bench;

int relay_models_bench_main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int delay = argc > 2 ? std::max(0, std::atoi(argv[2])) : 2000;

  ProviderFake relay;
  auto dialogs = std::make_shared<kestrune::ui::RecordingDialogs>();
  TempMainWindow window("kestrune-relay-models", [](const fs::path&) {}, dialogs);
  ProductImageApp& app = window.app();
  TkTurns loop(app.tk());
  Turns startup;
  loop.run_until([start = Clock::now()] { return ms(start, Clock::now()) > 1000; }, startup);
  // The relay route is the fake, as a user's read reaches the relay; set
  // once the window has applied its own runtime configuration.
  kestrune::BuiltinServiceValues values = *kestrune::builtin_service();
  values.route.cfg = kestrune::ojson{{"edit_url", relay.edit_url()}, {"generation_url", relay.generation_url()}};
  kestrune::replace_builtin_service(std::move(values));
  app.variables().set(kestrune::window_names::PROVIDER_VAR, "中转站");
  const std::string top = app.window_settings().manage_models_dialog();

  Turns all;
  std::vector<double> totals;
  int failed = 0;
  for (int run = 0; run < runs; ++run) {
    ProviderReply reply = ProviderReply::model_list({"relay-a-" + std::to_string(run), "relay-b"});
    reply.delay = std::chrono::milliseconds(delay);
    relay.script("/v1/skills/models", {reply});
    dialogs->calls.clear();
    // Each save returns the provider fields to the built-in route: the key and
    // address are typed again before every read.
    app.window_settings().set_image_key("sk-bench-relay");
    app.variables().set(kestrune::window_names::BASE_URL_VAR, relay.edit_url());
    Turns turns;
    const auto start = Clock::now();
    app.tk().eval({top + ".form.buttons.relay", "invoke"});
    const bool ok = loop.run_until([&] { return !dialogs->calls.empty(); }, turns);
    totals.push_back(ms(start, Clock::now()));
    if (!ok || dialogs->calls.front().title != "成功") ++failed;
    std::printf("run %d: %s after %.0f ms\n", run, ok ? dialogs->calls.front().message.c_str() : "(no answer)",
                totals.back());
    print_turns("relay read", turns);
    all.merge(turns);
  }
  std::printf("relay model list, reply after %d ms, %d runs\n", delay, runs);
  print_turns("all", all);
  std::printf("  read to message: median %.0f ms\n", median(totals));
  return failed == 0 ? 0 : 1;
}

}  // namespace kestrune::bench::relay_models_bench
