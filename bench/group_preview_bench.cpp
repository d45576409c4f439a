// What the group browser ("预览一组图片") costs the Tk thread: an input folder
// of many product folders is scanned and five large photos are decoded into
// thumbnails on workers; measured are the button's own call, the longest
// single pass of the event loop until every thumbnail is shown, and the wall
// time until then. Needs a display (run it under xvfb-run).
//   group_preview_bench [folders] [photo_width] [runs]
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <vips/vips8>

#include "bench_folder.h"
#include "imaging/image_bytes.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_names.h"
#include "widgets/widget_support.h"

namespace kestrune::bench::group_preview_bench {

namespace fs = std::filesystem;
using kestrune::ProductImageApp;
using Clock = std::chrono::steady_clock;

namespace {

// Used three times and has to stay one number: photos written into the first group, the reference
// limit given to the app, and the cards polled for. Polling for more cards than the browser shows
// would run into the timeout.
constexpr int kLargePhotos = 5;

void write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// All in milliseconds. `call` and `until_shown` start at the same instant, so the second contains
// the first; `longest_pass` covers the event-loop passes after the call, without the call itself.
struct Figures {
  double call = 0, longest_pass = 0, until_shown = 0;
};

// Builds a fresh app for each run, so no window is carried over to the next one. Throws when the
// thumbnails take longer than two minutes.
Figures run_once(const fs::path& runtime, const fs::path& input) {
  ProductImageApp::Options options;
  options.runtime_dir = runtime;
  options.dialogs = std::make_shared<kestrune::ui::RecordingDialogs>();
  ProductImageApp app({}, options);
  auto& tk = app.tk();
  // The main window's own start-up (first drain, maximising) settles first.
  for (const auto end = Clock::now() + std::chrono::milliseconds(1500); Clock::now() < end;) {
    tk.update();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto& vars = app.variables();
  // The variables are set before the browser is opened. The group mode matches the layout on disk,
  // where each product has a subfolder of its own.
  vars.set(kestrune::window_names::INPUT_DIR_VAR, input.string());
  vars.set(kestrune::window_names::GROUP_MODE_VAR, "每个子文件夹一组产品");
  vars.set(kestrune::window_names::MAX_REFS_VAR, std::to_string(kLargePhotos));

  Figures f;
  const auto t0 = Clock::now();
  app.open_group_preview();
  f.call = ms(Clock::now() - t0);

  // True once the preview window exists and every card's thumbnail label holds something; a text
  // counts as well as an image, so either ends the wait.
  auto shown = [&] {
    for (const auto& child : kestrune::widgets::split_words(tk.eval({"winfo", "children", "."}))) {
      // The toplevel test must come first: `wm title` raises a Tcl error for a child that is not a
      // toplevel window.
      if (tk.eval({"winfo", "toplevel", child}) != child || tk.eval({"wm", "title", child}) != "一组图片预览") continue;
      for (int n = 1; n <= kLargePhotos; ++n) {
        const std::string thumb = fmt::format("{}.right.canvas.inner.card{}.thumb", child, n);
        // `cget` on a widget not yet created would be an error, so existence is checked before it.
        if (tk.eval({"winfo", "exists", thumb}) != "1") return false;
        if (tk.eval({thumb, "cget", "-image"}).empty() && tk.eval({thumb, "cget", "-text"}).empty()) return false;
      }
      return true;
    }
    return false;
  };
  while (!shown()) {
    const auto p0 = Clock::now();
    tk.update();
    // Only `update` is timed; the polling in `shown` and the sleep below stay out of this figure
    // but do count in `until_shown`.
    f.longest_pass = std::max(f.longest_pass, ms(Clock::now() - p0));
    if (Clock::now() - t0 > std::chrono::minutes(2)) throw std::runtime_error("thumbnails not shown in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  f.until_shown = ms(Clock::now() - t0);
  return f;
}

// Takes a copy, so sorting leaves the caller's order alone. Needs at least one value; an even
// count gives the upper middle one, e.g. 3 for 1, 2, 3, 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// Arguments that are not numbers read as 0 and are raised to the minimum: 1 folder, 64 pixels, 1
// run. Returns 2 without a bench folder, 1 when a run throws.
int group_preview_bench_main(int argc, char** argv) {
  const int folders = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3000;
  const int photo_width = argc > 2 ? std::max(64, std::atoi(argv[2])) : 4000;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const auto folder = kestrune::bench::window_bench_folder("kestrune-groups");
  if (!folder) return 2;
  const fs::path dir = *folder;

  std::vector<Figures> all;
  Figures first;
  try {
    kestrune::imaging::ensure_image_library();
    const fs::path input = dir / "input";
    const std::string small = kestrune::imaging::encode_png(
        (vips::VImage::black(64, 64, vips::VImage::option()->set("bands", 3)) + 90).cast(VIPS_FORMAT_UCHAR));
    // Zero-padded names such as g00007/g00007.png, all after "a_big" in sort order, which keeps
    // the large photos in the first group.
    for (int i = 0; i < folders; ++i) write(input / fmt::format("g{:05}", i) / fmt::format("g{:05}.png", i), small);
    // The first group (sorted first): five large photos, smooth gradients.
    const int height = photo_width * 3 / 4;
    const vips::VImage xy = vips::VImage::xyz(photo_width, height);
    // x ends at width - 1, so the scaled value stays below 255 (3999 * 255 / 4000 is about 254.9)
    // and fits the cast to 8 bits.
    const vips::VImage red = xy.extract_band(0) * (255.0 / photo_width);
    const vips::VImage green = xy.extract_band(1) * (255.0 / height);
    const vips::VImage photo = red.bandjoin(green).bandjoin((red + green) / 2).cast(VIPS_FORMAT_UCHAR);
    const std::string jpeg = kestrune::imaging::encode_jpeg(photo, 90);
    for (int n = 1; n <= kLargePhotos; ++n) write(input / "a_big" / fmt::format("big-{}.jpg", n), jpeg);

    // The process's first browser also loads fonts and styles: told apart.
    first = run_once(dir / "runtime", input);
    for (int i = 0; i < runs; ++i) all.push_back(run_once(dir / "runtime", input));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "group_preview_bench: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  std::vector<double> call, pass, shown;
  // Each figure gets its own median, so the three printed values may come from different runs.
  for (const auto& f : all) {
    call.push_back(f.call);
    pass.push_back(f.longest_pass);
    shown.push_back(f.until_shown);
  }
  std::printf("group browser over %d product folders, first group %d photos of %dx%d, %d runs (medians):\n",
              folders + 1, kLargePhotos, photo_width, photo_width * 3 / 4, runs);
  std::printf("  button call on the Tk thread: %.1f ms\n", median(call));
  std::printf("  longest event-loop pass until every thumbnail is shown: %.1f ms (worst run %.1f ms)\n", median(pass),
              *std::max_element(pass.begin(), pass.end()));
  std::printf("  until every thumbnail is shown: %.1f ms\n", median(shown));
  std::printf("first browser of the process: call %.1f ms, longest pass %.1f ms, shown after %.1f ms\n", first.call,
              first.longest_pass, first.until_shown);
  return 0;
}

}  // namespace kestrune::bench::group_preview_bench
