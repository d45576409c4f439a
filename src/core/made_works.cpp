/*
 * Keeps an append-only text file of picture path keys: one function adds a CR LF line per picture,
 * the other reads the lines back into a set, so a picture noted twice counts once. Exceptions are
 * swallowed on both sides.
 */
#include "core/made_works.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"

namespace kestrune {

namespace fs = std::filesystem;

fs::path made_works_record_path() { return platform::local_dir() / "KestruneAI" / fs::u8path("作品记录.txt"); }

void record_made_work(const fs::path& picture) noexcept {
  try {
    const std::string key = normalized_path_key(picture);
    // A key holding a line break would read back as two.
    if (key.empty() || key.find_first_of("\r\n") != std::string::npos) return;
    const fs::path file = made_works_record_path();
    std::error_code ec;
    // An error here is ignored because the open below then fails and ends the call.
    fs::create_directories(file.parent_path(), ec);
    // O_APPEND puts each write at the file's current end; O_NOFOLLOW refuses a symbolic link as
    // the final name.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write per line: appends of other writers never interleave inside it.
    (void)platform::write_all(fd, key + "\r\n", false);
    ::close(fd);
  } catch (...) {
  }
}

PathKeySet load_made_works() {
  PathKeySet keys;
  try {
    const fs::path file = made_works_record_path();
    std::error_code ec;
    // Looks at the link itself, so a symbolic link counts as no record.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return keys;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) return keys;
    std::ifstream in(file, std::ios::binary);
    if (size > MADE_WORKS_READ_CAP) {
      in.seekg(static_cast<std::streamoff>(size - MADE_WORKS_READ_CAP));
      std::string partial;
      std::getline(in, partial);  // the first line read may start mid-line
    }
    std::string line;
    while (std::getline(in, line)) {
      // getline removes only the LF; the CR written before it goes here.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line.front() == '/' && line.find('\0') == std::string::npos) keys.insert(std::move(line));
    }
  } catch (...) {
    keys.clear();
  }
  return keys;
}

}  // namespace kestrune
