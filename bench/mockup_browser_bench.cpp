// The free mockup page's Tk thread: the time to render a group of templates
// with their pictures at hand, the longest Tk callback during a hover sweep
// across 50 tiles, and the longest one during a catalogue refresh (the fetch
// runs on a worker; its completion renders on the Tk thread). The catalogue
// and the pictures come from the tests' loopback template service. Needs a
// display (run it under xvfb-run).
//   mockup_browser_bench [tiles]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <vips/vips8>

#include "bench_clock.h"
#include "catalog/entry_catalog.h"
#include "fakes/template_service_fake.h"
#include "imaging/image_bytes.h"
#include "mockup_core/mockup_client.h"
#include "mockups/mockup_browser.h"
#include "smoke.h"
#include "support/test_support.h"
#include "ui/timers.h"

namespace kestrune::bench::mockup_browser_bench {

namespace fs = std::filesystem;
using kestrune::bench::Clock;
using kestrune::bench::ms;
using kestrune::ojson;

namespace {

std::string jpeg(int seed) {
  kestrune::imaging::ensure_image_library();
  const vips::VImage picture =
      (vips::VImage::black(600, 400, vips::VImage::option()->set("bands", 3)) +
       std::vector<double>{double(seed * 37 % 256), double(seed * 11 % 256), 120})
          .cast(VIPS_FORMAT_UCHAR);
  void* data = nullptr;
  size_t length = 0;
  picture.write_to_buffer(".jpg", &data, &length);
  std::string out(static_cast<const char*>(data), length);
  g_free(data);
  return out;
}

}  // namespace

int mockup_browser_bench_main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 300;
  const int sweep = std::min(count, 50);
  kestrune::testing::TempDir tmp;
  // A refresh keeps the catalogue in the template folder: a private one.
  kestrune::testing::EnvGuard env;
  env.set("LOCALAPPDATA", (tmp / "local").string());
  kestrune::testing::TemplateServiceFake service;
  ojson items = ojson::array();
  for (int i = 0; i < count; ++i) {
    ojson item = service.serve_package("p" + std::to_string(i) + ".jpg", jpeg(i), "t" + std::to_string(i), 1);
    item["title"] = "模版 " + std::to_string(i);
    item["group"] = "餐垫";
    item["preview"] = item["url"];
    items.push_back(item);
  }
  service.set_catalog(items);
  fs::create_directories(tmp / "program");
  kestrune::testing::write_file(tmp / "program" / "runtime_api_config.json",
                                ojson{{"server", {{"base_url", service.base_url()}}}}.dump());

  kestrune::ui::Tk::Options o;
  o.bare = true;
  auto tk = kestrune::ui::Tk::create(o);
  tk->eval({"wm", "geometry", ".", "1400x900+0+0"});
  tk->eval({"frame", ".page"});
  tk->eval({"pack", ".page", "-fill", "both", "-expand", 1});
  auto catalogue = std::make_shared<kestrune::catalog::EntryCatalog>(
      kestrune::catalog::catalog_paths(tmp / "app", tmp / "user"), kestrune::catalog::CatalogHooks{});
  kestrune::ui::ManualTimers timers;
  kestrune::ui::UiQueue queue;
  kestrune::mockups::MockupBrowser::Services s;
  s.catalog = catalogue;
  s.theme = [] { return std::string("dark"); };
  s.timers = &timers;
  s.post = [&queue](std::function<void()> fn) { queue.post(std::move(fn)); };
  const fs::path program = tmp / "program";
  s.fetch_catalog = [program] { return kestrune::mockups::fetch_catalog(program); };
  s.base_url = [program] { return kestrune::mockups::base_url(program); };
  s.machine_id = [] { return std::optional<std::string>(); };
  kestrune::mockups::MockupBrowser b(*tk, ".page", std::move(s));
  tk->eval({"pack", b.path(), "-fill", "both", "-expand", 1});

  // Every Tk-thread step timed on its own: events, then each queued call.
  double longest = 0;
  auto turn = [&] {
    auto a = Clock::now();
    tk->update();
    longest = std::max(longest, ms(a, Clock::now()));
    for (;;) {
      a = Clock::now();
      if (!queue.drain(1, Clock::time_point::max(), [](std::exception_ptr) {})) break;
      longest = std::max(longest, ms(a, Clock::now()));
    }
  };
  auto until = [&](auto done) {
    const auto deadline = Clock::now() + std::chrono::seconds(240);
    while (!done() && Clock::now() < deadline) {
      turn();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };

  // The window's first drawing is no part of a refresh.
  until([&] { return tk->eval({"winfo", "ismapped", b.path()}) == "1"; });
  for (int i = 0; i < 20; ++i) turn();

  longest = 0;
  auto a = Clock::now();
  b.refresh();
  longest = ms(a, Clock::now());
  if (!until([&] { return !b.loading(); })) return 1;
  const double refresh_stall = longest;

  b.enter_group("餐垫");
  if (!until([&] {
        for (size_t i = 0; i < b.tiles().size(); ++i)
          if (b.tile_photo(i).empty()) return false;
        return b.tiles().size() == size_t(count);
      }))
    return 1;
  a = Clock::now();
  b.render();
  const double render_ms = ms(a, Clock::now());
  turn();

  longest = 0;
  for (int i = 0; i < sweep; ++i) {
    for (const char* event : {"<Enter>", "<Leave>"}) {
      a = Clock::now();
      tk->eval({"event", "generate", b.tiles()[i], event});
      longest = std::max(longest, ms(a, Clock::now()));
    }
    turn();
  }
  const double sweep_stall = longest;

  std::printf("render of %d tiles with pictures at hand: %.1f ms\n", count, render_ms);
  std::printf("longest Tk-thread step during a hover sweep across %d tiles: %.2f ms\n", sweep, sweep_stall);
  std::printf("longest Tk-thread step during a refresh (the completion's render of the product level): %.2f ms\n",
              refresh_stall);
  return 0;
}

}  // namespace kestrune::bench::mockup_browser_bench
