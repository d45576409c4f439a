// A stand-in for the program at the moment it is killed: it leaves in the
// folders it is told what a run has open at any instant, says where, and waits
// to be killed.
//   leftover_child hold <photo> <state file>... : an upload folder with the
//       photo's copy, and for every state file a temporary half written (a
//       "*.part" one when the file is a result picture, a "*.tmp" one when it
//       is given as "new:<file>"); prints one line per path it made, then
//       "ready", then sleeps
//   leftover_child churn <state file> : replaces the state file over and over
//       from four threads, as a run does, until killed; prints "ready" once the
//       first replacement is done
//   leftover_child video <url> <video> : downloads the video at <url> to
//       <video> as a video run does; once part of it is on disk, prints the
//       path of the file being written, then "ready", and waits
//   leftover_child requests <output folder> : begins a half-price batch's
//       request list in the folder; prints its path, then "ready", and waits
//   leftover_child template <folder> : begins a template package's download
//       into the template folder; prints its path, then "ready", and waits
//   leftover_child status <folder> : takes a status file in the template
//       folder as the template browser does before it starts its host, and
//       writes it and its temporary as the host does; prints both paths, then
//       "ready", and waits
//   leftover_child saves <folder> : saves a template's result into the folder
//       over and over as the template host does, until killed; prints "ready"
//       once the first save is done
//   leftover_child journals <folder> [<journal>] : writes three recovery
//       journals into the folder and drops two of them, as a run does once
//       their results are saved, so that their files stay as spares, then
//       writes over <journal> (one an earlier process wrote); prints the path
//       of every spare file, then "ready", and waits
//   leftover_child rename <settled> <prefix> <start> <photo>... : renames the
//       photos in place as the batch page does (five digits from <start>) and
//       stops once <settled> of them carry their new names, the others still
//       under their temporary names; prints "ready" there and waits
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "batch/provider_jobs/job_preparation.h"
#include "core/atomic_json.h"
#include "generation/video/video_task_client.h"
#include "imaging/upload_copy.h"
#include "mockup_core/host_session.h"
#include "mockup_core/work_file.h"
#include "platform/owned_temporaries.h"
#include "records/journal_files.h"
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
  for (const fs::path& named : state_files) {
    // "new:<file>": a file written once, as the results of a half-price job
    // are, whose temporary is a ".tmp" whatever the file.
    const bool written_once = named.string().starts_with("new:");
    const fs::path target = written_once ? fs::path(named.string().substr(4)) : named;
    fs::create_directories(target.parent_path());
    auto* sibling =
        new kestrune::platform::TempSibling(target, !written_once && result_picture(target) ? "part" : "tmp");
    const int fd = sibling->open(O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "{\"half", 6) != 6) return 2;
    open.push_back(sibling);
    say(sibling->path().string());
  }
  say("ready");
  wait_to_be_killed();
}

// The file the download is writing: a temporary of this process beside the
// video's part file, once it holds something.
std::optional<fs::path> download_in_progress(const fs::path& video) {
  const std::string part = kestrune::video_part_path(video).filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(video.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = kestrune::platform::parse_temp_sibling(it->path().filename().string());
    if (name && name->target == part && name->pid == ::getpid() && it->file_size(ec) > 0) return it->path();
  }
  return std::nullopt;
}

int video(const std::string& url, const fs::path& target) {
  // The relay holds the rest of the body: the download never ends by itself.
  std::thread([url, target] {
    try {
      kestrune::download_video_stream(url, target);
    } catch (...) {
    }
    std::_Exit(4);
  }).detach();
  for (int i = 0; i < 60000; ++i) {
    if (const auto part = download_in_progress(target)) {
      say(part->string());
      say("ready");
      wait_to_be_killed();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 5;
}

int requests(const fs::path& output_dir) {
  // Never destroyed: the kill comes first.
  auto* file = new kestrune::batch::RequestFile(output_dir);
  file->append(R"({"request": {"contents": [{"parts": [{"text": "白色背景"}]}]}, "metadata": {"key": "商品001"}})");
  say(file->path().string());
  say("ready");
  wait_to_be_killed();
}

int template_download(const fs::path& folder) {
  // Never destroyed: the kill comes first.
  auto* file = new kestrune::mockups::WorkFile(folder, ".download_");
  file->create();
  file->write("PK\x03\x04");
  say(file->path().string());
  say("ready");
  wait_to_be_killed();
}

int host_status(const fs::path& folder) {
  const fs::path status = kestrune::mockups::new_host_status_file(folder);
  const fs::path temporary = kestrune::mockups::status_file_temporary(status);
  kestrune::atomic_write_bytes(status, R"({"state": "ready"})");
  kestrune::atomic_write_bytes(temporary, R"({"state": "ready", "page": 2})");
  say(status.string());
  say(temporary.string());
  say("ready");
  wait_to_be_killed();
}

int template_saves(const fs::path& folder) {
  kestrune::mockups::SaveConfinement saves;
  saves.set_output(folder);
  // A picture of some size, so that a kill often falls inside a save.
  const std::string picture(4 << 20, 'j');
  const std::string relative = std::string(kestrune::mockups::TOOL_RESULT_FOLDER) + "/商品001.jpg";
  if (!saves.save(relative, picture).message.empty()) return 6;
  say("ready");
  for (;;) saves.save(relative, picture);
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

int journals(const fs::path& folder, const std::optional<fs::path>& earlier) {
  std::vector<fs::path> written;
  for (int i = 1; i <= 3; ++i) {
    written.push_back(folder / ("journal_" + std::to_string(::getpid()) + "_" + std::to_string(i) + ".json"));
    kestrune::journal_files::write(written.back(), "{\"state\": \"attempted\"}");
  }
  kestrune::journal_files::drop(written[0]);
  kestrune::journal_files::drop(written[1]);
  // A journal an earlier process wrote, written over as a resumed fetch does:
  // its old file becomes this process's spare.
  if (earlier) kestrune::journal_files::write(*earlier, "{\"state\": \"accepted\"}");
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = kestrune::platform::parse_temp_sibling(it->path().filename().string());
    if (name && name->target == "journal-spare" && name->pid == ::getpid()) say(it->path().string());
  }
  say("ready");
  wait_to_be_killed();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "hold") == 0)
    return hold(argv[2], std::vector<fs::path>(argv + 3, argv + argc));
  if (argc == 3 && std::strcmp(argv[1], "churn") == 0) return churn(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "video") == 0) return video(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "requests") == 0) return requests(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "template") == 0) return template_download(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "status") == 0) return host_status(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "saves") == 0) return template_saves(argv[2]);
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "journals") == 0)
    return journals(argv[2], argc == 4 ? std::optional<fs::path>(argv[3]) : std::nullopt);
  if (argc >= 6 && std::strcmp(argv[1], "rename") == 0)
    return rename_cut(std::stoul(argv[2]), argv[3], std::stoll(argv[4]), std::vector<fs::path>(argv + 5, argv + argc));
  std::fprintf(stderr,
               "usage: leftover_child hold <photo> <state file>... | churn <state file> |"
               " video <url> <video> | requests <output folder> | template <folder> | status <folder> | saves <folder> | journals <folder> [<journal>] | rename <settled> <prefix> <start> <photo>...\n");
  return 64;
}
