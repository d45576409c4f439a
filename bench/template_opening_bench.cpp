// Opening a template from the page with the tests' fake host and loopback
// template service: the time from the tile's open to the host's start for an
// installed package of the given size (its digest is taken off the Tk
// thread), with the longest Tk-thread turn meanwhile, and the longest
// Tk-thread turn while a download's progress reaches the page. Needs a
// display (run it under xvfb-run).
//   template_opening_bench [installed MiB] [downloaded MiB]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_clock.h"
#include "template_page.h"
#include "fakes/template_host/fake_host_program.h"
#include "fakes/template_service_fake.h"
#include "mockup_core/mockup_client.h"
#include "mockups/mockup_browser.h"
#include "support/test_support.h"
#include "ui/dialogs.h"
#include "ui/timers.h"

namespace kestrune::bench::template_opening_bench {

namespace fs = std::filesystem;
using kestrune::ojson;
using kestrune::bench::Clock;
using kestrune::bench::ms;

namespace {

// Fills the buffer from a xorshift generator with a fixed seed, so every run gets the same bytes.
// The state must start non-zero: shifts and xors of zero would stay zero forever.
std::string pseudo_random(size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = static_cast<char>(x);
  }
  return bytes;
}

}  // namespace

// Opens the installed package first and then the one still to be downloaded, on the same page. The
// result is 1 as soon as either fails to bring up a host process.
int template_opening_bench_main(int argc, char** argv) {
  const size_t installed_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 600;
  const size_t download_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  kestrune::testing::TempDir tmp;
  kestrune::testing::EnvGuard env;
  // Set before cache_root is asked and before the page is built, so whatever reads the variable
  // sees the temporary folder.
  env.set("LOCALAPPDATA", (tmp / "local").string());
  const fs::path program = tmp / "program";
  fs::create_directories(program);
  kestrune::testing::install_fake_template_host(program, KESTRUNE_FAKE_TEMPLATE_HOST, KESTRUNE_KEEPER);
  kestrune::testing::TemplateServiceFake service;
  kestrune::testing::write_file(program / "runtime_api_config.json",
                                ojson{{"server", {{"base_url", service.base_url()}}}}.dump());
  const fs::path root = kestrune::mockups::cache_root();
  const ojson hang = ojson::array({{{"hang", true}}});

  // The installed package, written in pieces: only its digest goes to the service.
  ojson installed = service.serve_package("installed.zip", "x", "installed", 1);
  {
    // One MiB of bytes is written over and over, so a 600 MiB file needs only a 1 MiB buffer.
    const std::string piece = pseudo_random(std::size_t{1} << 20);
    const fs::path file = tmp / "installed.bin";
    std::ofstream out(file, std::ios::binary);
    for (size_t i = 0; i < installed_mib; ++i) out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    // Closed here so that the last buffered bytes are on disk before the file is hashed.
    out.close();
    // The service made this item for the one-byte body "x". Digest and size are replaced to
    // describe the large file instead; 600 MiB gives 600 << 20 = 629145600 bytes.
    installed["sha256"] = kestrune::mockups::sha256(file);
    installed["size"] = installed_mib << 20;
    fs::rename(file, kestrune::mockups::package_path(root, installed));
  }
  installed["title"] = "已安装模板";
  installed["fake_host"] = hang;
  ojson downloaded = service.serve_package("downloaded.zip", pseudo_random(download_mib << 20), "downloaded", 1);
  downloaded["title"] = "下载模板";
  downloaded["fake_host"] = hang;

  // The page keeps pointers to the timers and dialogs and a reference to the queue, so all of them
  // are declared before it and destroyed after it.
  auto tk = kestrune::bench::template_page_window();
  kestrune::ui::TclTimers timers(*tk);
  kestrune::ui::UiQueue queue;
  kestrune::ui::RecordingDialogs dialogs;
  auto s = kestrune::bench::template_page_services(timers, queue, dialogs, program);
  // The three services set here are the ones template_page_services leaves unset.
  s.fetch_catalog = [program] { return kestrune::mockups::fetch_catalog(program); };
  s.base_url = [program] { return kestrune::mockups::base_url(program); };
  s.download = [program](const fs::path& r, const ojson& item, const kestrune::mockups::DownloadProgress& p) {
    return kestrune::mockups::download(r, item, p, program);
  };
  kestrune::mockups::MockupBrowser b(*tk, ".page", std::move(s));
  tk->eval({"pack", b.path(), "-fill", "both", "-expand", 1});

  // The longest turn that began and ended while the check or the download
  // ran: the finishing turn runs `launch`, whose cost template_host_bench
  // measures.
  double longest = 0;
  // Pumps the Tk thread until done() holds or 600 seconds pass. The final done() call makes a
  // timeout come back as false.
  auto until = [&](auto done) {
    const auto deadline = Clock::now() + std::chrono::seconds(600);
    while (!done() && Clock::now() < deadline) {
      const bool counted = b.opening() || b.transferring();
      const auto a = Clock::now();
      tk->update();
      // A turn is Tk's own events plus the queue's functions. Exceptions handed to the empty
      // handler are dropped.
      queue.drain(100, Clock::time_point::max(), [](std::exception_ptr) {});
      if (counted && (b.opening() || b.transferring())) longest = std::max(longest, ms(a, Clock::now()));
      // The pause lies outside the timed turn, but it does count in the totals from open to
      // launch.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  until([&] { return tk->eval({"winfo", "ismapped", b.path()}) == "1"; });

  auto failed = [&](const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, dialogs.calls.empty() ? "" : dialogs.calls.back().message.c_str());
    return 1;
  };
  // Turns counted while the page was being mapped must not leak into the first figure.
  longest = 0;
  const auto a = Clock::now();
  b.open_template(installed);
  // open_template runs outside until, so its own turn is timed here and merged by the max below: a
  // 3 ms call and a 5 ms later turn report 5 ms.
  const double click_turn = ms(a, Clock::now());
  // A dialog or a page label also ends the wait, so a refusal is reported at once instead of after
  // the deadline.
  if (!until([&] { return static_cast<bool>(b.host_process()) || !dialogs.calls.empty() || !b.page_label().empty(); }) ||
      !b.host_process())
    return failed("no launch of the installed package");
  const double to_launch = ms(a, Clock::now());
  const double check_stall = std::max(longest, click_turn);
  // Queued ahead of back(), so a yes/no question asked on leaving finds its answer waiting.
  dialogs.yes_no_answers.push_back(true);
  b.back();

  b.open_template(downloaded);
  if (!until([&] { return !b.opening(); }) || b.page_button().empty()) return failed("no download page");
  longest = 0;
  const auto d = Clock::now();
  // Runs the script bound to the page's button. This call counts in download_ms but not in the
  // longest turn, which until alone records.
  tk->eval_script(tk->eval({b.page_button(), "cget", "-command"}));
  // A label showing with no transfer under way means the download ended without a launch; the host
  // check after the wait tells the two endings apart.
  auto download_over = [&] {
    return static_cast<bool>(b.host_process()) || (!b.transferring() && !b.page_label().empty());
  };
  if (!until(download_over) || !b.host_process()) {
    std::fprintf(stderr, "%s\n", b.page_label().empty() ? "" : tk->eval({b.page_label(), "cget", "-text"}).c_str());
    return failed("no launch after the download");
  }
  const double download_ms = ms(d, Clock::now());
  const double download_stall = longest;
  b.stop_host();

  std::printf("tile open to host start, installed %zu MiB package: %.1f ms (longest Tk-thread turn %.2f ms)\n",
              installed_mib, to_launch, check_stall);
  std::printf("download of %zu MiB to host start: %.1f ms; longest Tk-thread turn while progress flowed: %.2f ms\n",
              download_mib, download_ms, download_stall);
  return 0;
}

}  // namespace kestrune::bench::template_opening_bench
