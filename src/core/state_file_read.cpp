#include "core/state_file_read.h"

#include <fstream>

#include "core/text.h"

namespace kestrune {

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    char block[1 << 16];
    do {
      in.read(block, sizeof block);
      bytes.append(block, static_cast<size_t>(in.gcount()));
    } while (in);
    // A folder opens like a file and fails at the first read.
    if (in.bad()) return std::nullopt;
    return bytes;
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

std::optional<ojson> read_json_state_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  return parse_json_state(*bytes);
}

std::optional<ojson> parse_json_state(const std::string& bytes) {
  // The JSON parser would skip a byte-order mark; the writer never puts one,
  // so a file that has one is not ours to trust.
  if (text::starts_with(bytes, "\xEF\xBB\xBF")) return std::nullopt;
  if (text::sanitize_utf8(bytes) != bytes) return std::nullopt;
  return parse_json(bytes);
}

}  // namespace kestrune
