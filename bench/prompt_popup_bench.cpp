// The prompt pop-up's opening on the Tk thread (build, size, first
// placement) for prompts of 100 and of 5000 characters: the first opening
// measures every distinct character of the prompt, later ones find the widths
// memoised. Needs a display (run it under xvfb-run).
//   prompt_popup_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "ui/timers.h"
#include "ui/tk.h"
#include "workspace/task_page/prompt_popup.h"

namespace kestrune::bench::prompt_popup_bench {

namespace {

using kestrune::bench::Clock;
using kestrune::bench::median;
using kestrune::bench::ms;

// A prompt of about `n` characters as users write them: Chinese with some
// Latin words, punctuation and line breaks.
std::string prompt_of(size_t n) {
  const char* pieces[] = {"红色", "连衣裙", "，", "white background", "，", "柔和光线", "。", "\n", "高清", "8K",
                          "细节", "丰富", "、", "studio", "摄影", "风格", "；"};
  std::string out;
  size_t count = 0;
  for (size_t i = 0; count < n; ++i) {
    const std::string piece = pieces[i % std::size(pieces)];
    for (size_t j = 0; j < piece.size() && count < n;) {
      const unsigned char c = static_cast<unsigned char>(piece[j]);
      const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      out += piece.substr(j, len);
      j += len;
      ++count;
    }
  }
  return out;
}

}  // namespace

int prompt_popup_bench_main(int argc, char** argv) {
  using namespace kestrune;
  // The first opening of a process also loads the interface font; that is
  // shown apart, on its own line.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  ui::Tk::Options o;
  o.bare = true;
  auto tk = ui::Tk::create(o);
  tk->eval({"wm", "geometry", ".", "1400x900+0+0"});
  tk->eval({"text", ".row", "-width", 40, "-height", 2});
  tk->eval({"pack", ".row", "-side", "right", "-padx", 60});
  tk->eval({"update"});
  ui::ManualTimers timers;
  workspace::TextPromptRows rows(*tk, {});
  {
    // The main window has these fonts open long before a pop-up opens (the
    // sidebar's entries, the workspace labels); here they are opened first
    // and timed apart.
    const auto t0 = Clock::now();
    tk->eval({"label", ".font11", "-font", ui::Obj::list({tk->ui_font_family(), 11}), "-text", "提"});
    tk->eval({"label", ".font10b", "-font", ui::Obj::list({tk->ui_font_family(), 10, "bold"}), "-text", "提"});
    tk->eval({"update", "idletasks"});
    std::printf("opening the interface fonts (once a process, at start-up in the program): %.2f ms\n",
                ms(t0, Clock::now()));
  }
  for (size_t n : {size_t{100}, size_t{5000}}) {
    workspace::PromptPopup popup(*tk, timers, rows, {.light = [] { return true; }, .focus = {}, .bind_dismissals = false});
    tk->eval({".row", "delete", "1.0", "end"});
    tk->eval({".row", "insert", "1.0", prompt_of(n)});
    std::vector<double> warm;
    double first = 0;
    for (int i = 0; i <= runs; ++i) {
      const auto t0 = Clock::now();
      popup.show(0, ".row");
      const double took = ms(t0, Clock::now());
      if (i == 0) {
        first = took;
      } else {
        warm.push_back(took);
      }
      popup.hide();
      tk->eval({"update"});
    }
    // What the widths alone would cost if every character were measured at
    // every opening.
    const std::string font = ui::Obj::list({tk->ui_font_family(), 11}).str();
    const std::string content = tk->eval({".row", "get", "1.0", "end-1c"});
    // A widget keeps the font open, as the editor does during an opening.
    tk->eval({"label", ".holder", "-font", font});
    const auto m0 = Clock::now();
    for (size_t i = 0; i < content.size();) {
      const unsigned char c = static_cast<unsigned char>(content[i]);
      const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      tk->eval({"font", "measure", font, content.substr(i, len)});
      i += len;
    }
    const double unmemoised = ms(m0, Clock::now());
    tk->eval({"destroy", ".holder"});
    std::printf(
        "%zu characters: first opening %.2f ms (%zu widths measured), later openings median %.2f ms; measuring "
        "every character instead would add %.2f ms an opening\n",
        n, first, popup.widths_measured(), median(warm), unmemoised);
  }
  tk->eval({"destroy", "."});
  return 0;
}

}  // namespace kestrune::bench::prompt_popup_bench
