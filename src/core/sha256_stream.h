#pragma once
// A SHA-256 digest fed piece by piece, for files and downloads too large to
// hold in memory.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kestrune {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // 64 lower-case hexadecimal digits; the stream is finished afterwards.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Hands the file's bytes to `sink` in reads of 1 MiB. A file that cannot be
// opened or read throws FileError.
void read_in_pieces(const std::filesystem::path& path, const std::function<void(std::string_view)>& sink);

// The SHA-256 of a file's bytes as 64 lower-case hexadecimal digits, read in
// pieces. A file that cannot be opened or read throws FileError.
std::string file_sha256(const std::filesystem::path& path);

}  // namespace kestrune
