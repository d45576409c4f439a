// The real template host (its test variant: picks from the launch line, page
// script run by the host) on WebKitGTK, started by the template page under
// the keeper with the synthetic template page packed as a ready package:
//   - host start to ready: from `launch` to the tick that takes the ready
//     report with its proof. The first start runs after WebKit's libraries
//     and helper programs were dropped from the page cache (cold, as after a
//     reboot, as far as no other process holds them mapped); later starts
//     find them there (warm);
//   - saves per second: one batch of photos whose two results each are saved
//     one acknowledged save at a time into the output folder, timed from the
//     first to the last save line; then the host's own part, the same
//     number of result-sized posts from the page with no rendering between;
//   - the peak memory of the host's tree (keeper, host, WebKit's web and
//     network processes), sampled every 50 ms: summed resident and
//     proportional set sizes.
// Needs a display (run it under xvfb-run).
//   webkit_host_bench [starts] [results] [photo pixels]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench_clock.h"
#include "fakes/template_host/fake_host_program.h"
#include "images/image_fixtures.h"
#include "mockup_core/mockup_package.h"
#include "mockup_core/package_fixtures.h"
#include "mockup_core/page_fixtures.h"
#include "mockups/mockup_browser.h"
#include "platform/process.h"
#include "support/raw_zip.h"
#include "support/test_support.h"
#include "template_page.h"
#include "ui/dialogs.h"
#include "ui/timers.h"

namespace kestrune::bench::webkit_host_bench {

namespace fs = std::filesystem;
using kestrune::ojson;
using kestrune::bench::Clock;
using kestrune::bench::ms;
using nlohmann::json;

namespace {

// Drops the clean pages of WebKit's files from the page cache; pages that a
// running process maps stay. Returns the number of files advised.
int drop_webkit_from_cache() {
  int files = 0;
  auto drop = [&](const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    if (::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0) ++files;
    ::close(fd);
  };
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/x86_64-linux-gnu", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("libwebkit2gtk-4.1.so", 0) == 0 || name.rfind("libjavascriptcoregtk-4.1.so", 0) == 0)
      if (!entry.is_symlink()) drop(entry.path());
  }
  for (const auto& entry : fs::recursive_directory_iterator("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1", ec))
    if (entry.is_regular_file()) drop(entry.path());
  return files;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// `top` and every process below it.
std::vector<pid_t> tree_of(pid_t top) {
  std::vector<std::pair<pid_t, long>> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    parents.emplace_back(pid, kestrune::platform::parent_process_id(pid));
  }
  std::vector<pid_t> tree{top};
  for (size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, ppid] : parents)
      if (ppid == tree[i]) tree.push_back(pid);
  return tree;
}

// A "Key:   N kB" line of a /proc status or smaps_rollup file, in kB.
long kb_of(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::atol(text.c_str() + at + key.size());
}

struct TreeMemory {
  long rss_kb = 0, pss_kb = 0;
  size_t processes = 0;
};

TreeMemory measure(pid_t top) {
  TreeMemory m;
  for (pid_t pid : tree_of(top)) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    m.rss_kb += kb_of(read_text(proc / "status"), "VmRSS:");
    m.pss_kb += kb_of(read_text(proc / "smaps_rollup"), "Pss:");
    ++m.processes;
  }
  return m;
}

}  // namespace

int webkit_host_bench_main(int argc, char** argv) {
  const int starts = std::max(2, argc > 1 ? std::atoi(argv[1]) : 6);
  const int results = std::max(2, argc > 2 ? std::atoi(argv[2]) : 50);
  const int pixels = argc > 3 ? std::atoi(argv[3]) : 1000;
  kestrune::testing::TempDir tmp;
  const fs::path program = tmp / "program", root = tmp / "templates", inputs = tmp / "图片", output = tmp / "输出";
  for (const fs::path& dir : {root, inputs, output}) fs::create_directories(dir);
  kestrune::testing::install_fake_template_host(program, KESTRUNE_TEMPLATE_HOST_TEST_PROGRAM, KESTRUNE_KEEPER);
  const std::string archive = kestrune::testing::raw_zip(
      {{.name = "zez/index.html", .data = kestrune::mockups::fixtures::pages::synthetic("zez_template.html")}});
  kestrune::testing::write_file(root / "tpl-1.zip",
                                kestrune::mockups::make_ready(archive, {{"id", "tpl-1"}, {"version", 1}, {"title", "合成样页"}},
                                                              kestrune::mockups::fixtures::kPreview));
  // The synthetic page saves two results for each photo.
  std::vector<std::string> photos;
  const std::string photo = kestrune::testing::jpeg_of(kestrune::testing::photo(pixels, pixels));
  for (int i = 0; i < (results + 1) / 2; ++i) {
    photos.push_back((inputs / ("p" + std::to_string(i) + ".jpg")).string());
    kestrune::testing::write_file(photos.back(), photo);
  }

  kestrune::bench::HostPage page(program);
  auto& tk = page.tk;
  auto& queue = page.queue;
  auto& dialogs = page.dialogs;
  auto& b = page.browser;

  TreeMemory peak;
  auto sample = [&] {
    if (!b.host_process()) return;
    const TreeMemory now = measure(b.host_process()->pid());
    peak.rss_kb = std::max(peak.rss_kb, now.rss_kb);
    peak.pss_kb = std::max(peak.pss_kb, now.pss_kb);
    peak.processes = std::max(peak.processes, now.processes);
  };
  auto last_sample = Clock::now();
  auto until = [&](auto done) {
    const auto deadline = Clock::now() + std::chrono::seconds(240);
    while (!done() && Clock::now() < deadline) {
      tk->update();
      queue.drain(100, Clock::time_point::max(), [](std::exception_ptr) {});
      if (ms(last_sample, Clock::now()) >= 50) {
        sample();
        last_sample = Clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  until([&] { return tk->eval({"winfo", "ismapped", b.path()}) == "1"; });

  auto launch = [&](const json& host_test) {
    fs::remove(root / "host_events.jsonl");
    ojson item = {{"id", "tpl-1"}, {"title", "合成样页"}};
    item["host_test"] = ojson::parse(host_test.dump());
    const size_t asked = dialogs.calls.size();
    const auto a = Clock::now();
    b.launch(item, root, root / "tpl-1.zip");
    auto ready = [&] { return b.host_process() && b.host_ready(); };
    if (!until([&] { return ready() || dialogs.calls.size() > asked; }) || !ready()) {
      std::fprintf(stderr, "no ready report: %s %s\n", b.status().c_str(),
                   dialogs.calls.empty() ? "" : dialogs.calls.back().message.c_str());
      std::exit(1);
    }
    return ms(a, Clock::now());
  };
  auto close = [&] {
    dialogs.yes_no_answers.push_back(true);
    b.back();
  };

  const int dropped = drop_webkit_from_cache();
  std::vector<double> warm;
  const double cold = launch(json::object());
  close();
  for (int i = 1; i < starts; ++i) {
    warm.push_back(launch(json::object()));
    close();
  }

  // The batch: the output folder, the photos, then the page's own start.
  peak = {};
  const double to_ready = launch({{"inputs", photos},
                                  {"output", output.string()},
                                  {"actions", json::array({"document.getElementById('pickOutput').click();return 1",
                                                           "await xwFiles(false);return 1", "await start();return 1"})},
                                  {"probe", json::array({"return document.getElementById('status').textContent"})}});
  std::vector<Clock::time_point> saves;
  std::string done_text;
  size_t seen = 0;
  const bool finished = until([&] {
    std::istringstream lines(read_text(root / "host_events.jsonl"));
    std::string line;
    size_t index = 0;
    while (std::getline(lines, line)) {
      if (index++ < seen) continue;
      ++seen;
      const json e = json::parse(line, nullptr, false);
      if (!e.is_object()) continue;
      if (e.value("stage", "") == "saved" && e.value("ok", false)) saves.push_back(Clock::now());
      if (e.value("stage", "") == "probe" && e["value"].is_string() &&
          e["value"].get<std::string>().find("处理完成") == 0)
        done_text = e["value"].get<std::string>();
    }
    return !done_text.empty();
  });
  sample();
  close();
  if (!finished || saves.size() < 2) {
    std::fprintf(stderr, "the batch did not finish: %zu saves, %s\n", saves.size(), b.status().c_str());
    return 1;
  }
  const double span = ms(saves.front(), saves.back());

  // The host's own part of a save: the page posts as many result-sized
  // bodies one after another, each awaited, with no rendering between.
  const std::string posts =
      "await window.kestruneHost.api.begin_batch([{folder:'q',id:'1'}]);"
      "const body=new Blob([new Uint8Array(" + std::to_string(photo.size()) + ")]);const t=performance.now();"
      "for(let i=0;i<" + std::to_string(saves.size()) + ";i++){const r=await fetch(XW_NATIVE_BASE+'/save?path=q/'+i+'.jpg',"
      "{method:'POST',body:body});const j=await r.json();if(!j.ok)throw new Error(j.message);}"
      "return performance.now()-t";
  launch({{"inputs", json::array({photos.front()})},
          {"output", output.string()},
          {"actions", json::array({"document.getElementById('pickOutput').click();return 1",
                                   "await xwFiles(false);return 1", posts})}});
  double posted = -1;
  until([&] {
    std::istringstream lines(read_text(root / "host_events.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
      const json e = json::parse(line, nullptr, false);
      if (e.is_object() && e.value("stage", "") == "action" && e.value("action", 0) == 2) {
        if (e["value"].is_number()) posted = e["value"].get<double>();
        else std::fprintf(stderr, "the posts failed: %s\n", line.c_str());
        return true;
      }
    }
    return false;
  });
  b.stop_host();

  std::printf("host start to ready, cold (%d WebKit files dropped from the page cache): %.0f ms\n", dropped, cold);
  std::printf("host start to ready, warm: median %.0f ms, max %.0f ms over %zu starts\n", kestrune::bench::median(warm),
              *std::max_element(warm.begin(), warm.end()), warm.size());
  std::printf("batch of %zu results (%d x %d photos): %.1f saves per second (first to last save %.0f ms; %s; ready in %.0f ms)\n",
              saves.size(), pixels, pixels, (saves.size() - 1) * 1000.0 / std::max(span, 1.0), span, done_text.c_str(),
              to_ready);
  if (posted > 0)
    std::printf("the host's save path alone: %zu posts of %zu bytes in %.0f ms, %.0f saves per second\n", saves.size(),
                photo.size(), posted, saves.size() * 1000.0 / posted);
  std::printf("host tree peak memory during the batch (%zu processes, 50 ms samples): RSS %.0f MiB, PSS %.0f MiB\n",
              peak.processes, peak.rss_kb / 1024.0, peak.pss_kb / 1024.0);
  return 0;
}

}  // namespace kestrune::bench::webkit_host_bench
