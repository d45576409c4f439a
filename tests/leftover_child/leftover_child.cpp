// A stand-in for the program at the moment it is killed: it leaves in the
// folders it is told what a run has open at any instant, says where, and waits
// to be killed.
//   leftover_child hold <photo> <state file>... : an upload folder with the
//       photo's copy, and for every state file a temporary half written (a
//       "*.part" one when the file is a result picture); prints one line per
//       path it made, then "ready", then sleeps
//   leftover_child churn <state file> : replaces the state file over and over
//       from four threads, as a run does, until killed; prints "ready" once the
//       first replacement is done
//   leftover_child rename <settled> <prefix> <start> <photo>... : renames the
//       photos in place as the batch page does (five digits from <start>) and
//       stops once <settled> of them carry their new names, the others still
//       under their temporary names; prints "ready" there and waits
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/atomic_json.h"
#include "generation/imaging/upload_copy.h"
#include "platform/owned_temporaries.h"
#include "tools/fileops/batch_rename.h"

namespace {

namespace fs = std::filesystem;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void wait_to_be_killed() {
  for (;;) ::pause();
}

bool result_picture(const fs::path& target) {
  const std::string ext = target.extension().string();
  return ext == ".png" || ext == ".jpg" || ext == ".webp";
}

int hold(const fs::path& photo, const std::vector<fs::path>& state_files) {
  kestrune::UploadFolder folder;
  kestrune::prepare_upload_reference_images({photo}, folder.path());
  say(folder.path().string());
  // Never destroyed: the kill comes first.
  std::vector<kestrune::platform::TempSibling*> open;
  for (const fs::path& target : state_files) {
    fs::create_directories(target.parent_path());
    auto* sibling = new kestrune::platform::TempSibling(target, result_picture(target) ? "part" : "tmp");
    const int fd = sibling->open(O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "{\"half", 6) != 6) return 2;
    open.push_back(sibling);
    say(sibling->path().string());
  }
  say("ready");
  wait_to_be_killed();
}

int churn(const fs::path& target) {
  kestrune::atomic_write_bytes(target, "{\"round\": 0}");
  std::atomic<long> round{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&] {
      // A state file of some size, so that a kill often falls inside a write.
      const std::string padding(64 * 1024, ' ');
      for (;;) kestrune::atomic_write_bytes(target, "{\"round\": " + std::to_string(++round) + "}" + padding);
    });
  say("ready");
  for (auto& w : writers) w.join();
  return 0;
}

int rename_cut(std::size_t settled, const std::string& prefix, long long start, const std::vector<fs::path>& photos) {
  kestrune::tools::rename_images(photos, {}, prefix, start, 5, false, nullptr,
                                 [settled](std::size_t processed, std::size_t, std::size_t) {
                                   if (processed < settled) return;
                                   say("ready");
                                   wait_to_be_killed();
                                 });
  return 3;  // the batch ended before <settled>
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "hold") == 0)
    return hold(argv[2], std::vector<fs::path>(argv + 3, argv + argc));
  if (argc == 3 && std::strcmp(argv[1], "churn") == 0) return churn(argv[2]);
  if (argc >= 6 && std::strcmp(argv[1], "rename") == 0)
    return rename_cut(std::stoul(argv[2]), argv[3], std::stoll(argv[4]), std::vector<fs::path>(argv + 5, argv + argc));
  std::fprintf(stderr,
               "usage: leftover_child hold <photo> <state file>... | churn <state file> |"
               " rename <settled> <prefix> <start> <photo>...\n");
  return 64;
}
