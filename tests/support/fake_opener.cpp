/*
 * Writes a shell script named xdg-open and talks to it through two files in one folder: the script
 * appends a line to `opened` on each call and takes its exit code from `status` if that exists. It
 * looks at `status` on every run, so fail_with() also works after construction.
 */
#include "support/fake_opener.h"

namespace kestrune::testing {

namespace fs = std::filesystem;

FakeOpener::FakeOpener(const fs::path& dir) : dir_(dir) {
  const fs::path bin = dir_ / "bin";
  const std::string status = (dir_ / "status").string();
  write_file(bin / "xdg-open", "#!/bin/sh\nstatus=0\n[ -f \"" + status + "\" ] && status=$(cat \"" + status +
                                   "\")\nprintf '%s|%s\\n' \"$#\" \"$1\" >> \"" + (dir_ / "opened").string() +
                                   "\"\nexit $status\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The system folders stay on PATH because the script itself calls cat.
  env_.set("PATH", bin.string() + ":/usr/bin:/bin");
}

std::vector<std::string> FakeOpener::opened() const {
  std::error_code ec;
  if (!fs::exists(dir_ / "opened", ec)) return {};
  std::vector<std::string> lines;
  std::string text = read_file(dir_ / "opened");
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    // A last line without a line break is still kept.
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

void FakeOpener::fail_with(int status) { write_file(dir_ / "status", std::to_string(status)); }

void FakeOpener::remove_from_path() { env_.set("PATH", (dir_ / "empty").string()); }

}  // namespace kestrune::testing
