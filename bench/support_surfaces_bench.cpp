// Figures of the shared widget surfaces, on the Tk thread under a display
// (xvfb-run): converting 300 themed buttons mapped at once, the pictures made
// per colour combination, and opening the customer-service card with a
// 4000 x 4000 QR picture.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" ./bench/support_surfaces_bench
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "bench_clock.h"
#include "smoke.h"
#include "imaging/image_bytes.h"
#include "ui/photo.h"
#include "ui/tk.h"
#include "widgets/button_surfaces.h"
#include "widgets/fitted_photo.h"
#include "widgets/support_hover.h"
#include "widgets/widget_support.h"

namespace kestrune::bench::support_surfaces_bench {

using namespace kestrune;
using bench::Clock;

namespace {

// Split evenly over the three frames, this gives each one 100 buttons, laid out as ten rows of
// ten.
constexpr int kButtons = 300;
const char* const kSurfaces[] = {"#2b2b2b", "#1b1b1b", "#f5f5f5"};

// Counts every image the interpreter knows, whoever made it, so callers compare two counts rather
// than use one alone.
size_t image_count(ui::Tk& tk) { return widgets::split_words(tk.eval({"image", "names"})).size(); }

// Maps kButtons buttons over three differently coloured frames and returns
// the milliseconds of the event pass that maps them (and converts them when a
// manager listens).
double map_buttons(ui::Tk& tk, const std::string& top) {
  tk.eval({"toplevel", top});
  tk.eval({"wm", "geometry", top, "1400x900+0+0"});
  for (int f = 0; f < 3; ++f) {
    const std::string frame = top + ".f" + std::to_string(f);
    tk.eval({"frame", frame, "-background", kSurfaces[f]});
    tk.eval({"pack", frame, "-side", "left", "-fill", "both", "-expand", 1});
  }
  // Lets the toplevel and its frames appear first, so that their own mapping stays out of the
  // timed pass.
  tk.update();
  for (int i = 0; i < kButtons; ++i) {
    const std::string b = fmt::format("{}.f{}.b{}", top, i % 3, i);
    tk.eval({"ttk::button", b, "-text", fmt::format("按钮 {}", i)});
    // i % 3 picks the frame and i / 3 is the place within it. Button 157 goes to frame 1 as its
    // number 52, which is row 5, column 2.
    tk.eval({"grid", b, "-row", i / 3 / 10, "-column", i / 3 % 10});
  }
  // Creating and gridding the buttons is already done here; only the event pass is timed.
  const auto t0 = Clock::now();
  tk.update();
  return bench::ms(t0, Clock::now());
}

// The QR picture's side: 4000 pixels, 400 in a smoke run, which the card
// still has to shrink into its box.
int qr_side() { return bench::full_or_smoke(4000, 400); }

// Builds a QR-like picture from 100 x 100 random black or white modules, each enlarged to a square
// block: 40 pixels a side for 4000, 4 for a smoke run's 400. The side must stay a multiple of 100,
// since the zoom factor is an integer division.
std::filesystem::path write_qr(const std::filesystem::path& folder, const std::string& name, bool jpeg) {
  imaging::ensure_image_library();
  vips::VImage modules = (vips::VImage::gaussnoise(100, 100) > 128).cast(VIPS_FORMAT_UCHAR);
  vips::VImage big = modules.zoom(qr_side() / 100, qr_side() / 100);
  // The right side still reads the one-band picture both times, so the result has three equal
  // bands.
  big = big.bandjoin(big).bandjoin(big);
  // Changes only the tag, not the pixels, so that the three bands are taken as sRGB colour.
  big = big.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  const std::string bytes = jpeg ? imaging::encode_jpeg(big, 90) : imaging::encode_png(big);
  const auto path = folder / name;
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace

int support_surfaces_bench_main(int, char**) {
  auto tk = ui::Tk::create(ui::Tk::Options{.withdraw = true, .bare = true});
  tk->eval({"ttk::style", "theme", "use", "clam"});
  tk->eval({"ttk::style", "configure", "TButton", "-background", "#383838", "-bordercolor", "#383838"});

  // The baseline has to run before the manager exists, otherwise these buttons could be converted
  // too.
  const double plain = map_buttons(*tk, ".plain");
  tk->eval({"destroy", ".plain"});
  widgets::ButtonSurfaceManager manager(*tk, [] { return std::string("#2b2b2b"); });
  // Taken after the manager is constructed, so the difference below covers only pictures added
  // while the second set is mapped.
  const size_t images_before = image_count(*tk);
  const double converted = map_buttons(*tk, ".converted");
  const size_t made = image_count(*tk) - images_before;
  fmt::print("{} buttons mapped at once: {:.1f} ms without surfaces, {:.1f} ms with (conversion {:.1f} ms)\n",
             kButtons, plain, converted, converted - plain);
  // The figure per combination is a whole-number division; with no combinations it prints 0
  // instead of dividing by zero.
  fmt::print("colour combinations {}, pictures {} ({} per combination)\n", manager.surface_count(), made,
             manager.surface_count() ? made / manager.surface_count() : 0);
  std::vector<double> refreshes;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    manager.refresh();
    refreshes.push_back(bench::ms(t0, Clock::now()));
  }
  fmt::print("refresh of every button (mode switch), median of 5: {:.1f} ms, pictures made: {}\n",
             bench::median(refreshes), image_count(*tk) - images_before - made);

  // The process id keeps the folders of runs going on at the same time apart.
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("support_bench_{}", ::getpid());
  std::filesystem::create_directories(folder);
  // The card's anchor lives in the converted toplevel, which therefore has to stay open until the
  // end.
  tk->eval({"frame", ".converted.card_button", "-width", 64, "-height", 32});
  tk->eval({"place", ".converted.card_button", "-x", 100, "-y", 100});
  tk->update();
  for (const bool jpeg : {false, true}) {
    const auto qr = write_qr(folder, jpeg ? "qr.jpg" : "qr.png", jpeg);
    // The callbacks hold references to qr and tk. Both are declared before the hover and so
    // outlive it.
    widgets::SupportHover hover(
        *tk, ".converted.card_button",
        widgets::SupportHover::Sources{
            .loader = [] { return std::vector<ojson>{ojson{{"name", "售后"}, {"image", "qr"}}}; },
            .resolver = [&qr](const std::string&) { return qr; },
            .picture =
                [&tk](const std::filesystem::path& file) {
                  return widgets::fitted_photo(*tk, file, widgets::SUPPORT_QR_BOX, widgets::SUPPORT_QR_BOX,
                                               widgets::Alpha::drop);
                },
        });
    std::vector<double> opens;
    for (int i = 0; i < 7; ++i) {
      const auto t0 = Clock::now();
      hover.show();
      opens.push_back(bench::ms(t0, Clock::now()));
      // Closing and the update that handles leftover events fall outside the timing, so each
      // opening starts from a closed card.
      hover.close();
      tk->update();
    }
    fmt::print("card opened with a {} x {} {} QR picture ({} KiB), median of 7: {:.1f} ms\n", qr_side(), qr_side(),
               jpeg ? "JPEG" : "PNG", std::filesystem::file_size(qr) / 1024, bench::median(opens));
  }
  std::filesystem::remove_all(folder);
  return 0;
}

}  // namespace kestrune::bench::support_surfaces_bench
