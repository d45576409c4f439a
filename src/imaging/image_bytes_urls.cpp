/*
 * Renders a local image as a MIME type, base64 or a data URL, and searches the files beside it for
 * a public address. The two halves treat failure differently: an unreadable image throws, while an
 * unusable side file just passes the search on. Text files and JSON maps go through the same
 * folder check and end at the same address pattern.
 */
#include "imaging/image_bytes_urls.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <system_error>

#include "core/error.h"
#include "core/json_truth.h"
#include "core/path_resolve.h"
#include "core/state_file_read.h"
#include "core/text.h"
#include "core/uregex.h"
#include "core/utf8_char.h"

namespace kestrune {

namespace {

namespace fs = std::filesystem;

// How much of a text side file is searched, and the largest map file read.
constexpr std::uintmax_t TEXT_SIDE_FILE_LIMIT = 1u << 20;
constexpr std::uintmax_t MAP_SIDE_FILE_LIMIT = 16u << 20;

// Drops every byte that is not part of a well-formed UTF-8 sequence.
std::string drop_invalid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const text::Utf8Char c = text::utf8_at(in, i);
    if (c.valid) out.append(in.substr(i, c.length));
    // Bad bytes are stepped over by c.length too, so the loop relies on utf8_at reporting at least
    // 1 for them.
    i += c.length;
  }
  return out;
}

// A side file belongs to the image's folder: a regular file that, with links
// resolved, still lies inside it.
bool side_file_usable(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  // This follows links, so a link to a regular file passes here and path_within judges where it
  // leads. An error reads as false instead of throwing.
  if (!fs::is_regular_file(file, ec)) return false;
  return path_within(file, folder);
}

std::optional<std::string> read_text_side_file(const fs::path& file, const fs::path& folder) {
  if (!side_file_usable(file, folder)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(TEXT_SIDE_FILE_LIMIT, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the eof and fail bits, which is normal here; only bad()
  // means a real read error.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  // The size limit may cut a multi-byte character in half; its leftover bytes are dropped here.
  return drop_invalid_utf8(text);
}

std::optional<ojson> read_map_side_file(const fs::path& file, const fs::path& folder) {
  if (!side_file_usable(file, folder)) return std::nullopt;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  // An oversized map is refused whole, because JSON cut short would not parse, whereas cut text
  // can still be searched.
  if (ec || size > MAP_SIDE_FILE_LIMIT) return std::nullopt;
  return read_json_state_file(file);
}

}  // namespace

std::string get_mime_type(const fs::path& path) {
  const std::string suffix = text::lower(path.extension().string());
  if (suffix == ".png") return "image/png";
  if (suffix == ".webp") return "image/webp";
  return "image/jpeg";
}

std::string read_image_file(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (bytes) return std::move(*bytes);
  std::error_code ec;
  // Looked up only after the read has failed, to pick the error kind: any failure on an existing
  // path is reported as permission_denied.
  const bool exists = fs::exists(path, ec);
  throw Error("无法读取图片文件：" + path.filename().string(),
              {.kinds = kinds_of(exists ? Kind::permission_denied : Kind::file_not_found)});
}

std::string base64_encode(std::string_view bytes) {
  // Whole groups of three bytes per call keep the pieces joinable.
  constexpr std::size_t chunk = 3u << 20;
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  // EVP_EncodeBlock also writes a closing NUL, hence the last + 1. For 5 bytes this gives 4 * (1 +
  // 1) + 1 = 9: eight characters and the NUL.
  std::string piece(4 * (std::min(chunk, bytes.size()) / 3 + 1) + 1, '\0');
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const std::size_t n = std::min(chunk, bytes.size() - at);
    // The returned count leaves out the NUL. Only the last piece can carry padding, since the
    // chunk size is a multiple of three.
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(piece.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n));
    out.append(piece.data(), static_cast<std::size_t>(written));
  }
  return out;
}

std::string image_to_base64(const fs::path& path) { return base64_encode(read_image_file(path)); }

std::string image_to_data_url(const fs::path& path) {
  std::string mime = get_mime_type(path);
  return "data:" + mime + ";base64," + image_to_base64(path);
}

std::string extract_first_url(std::string_view text) {
  // Compiled once on first use and deliberately never destroyed, so it stays valid during program
  // exit.
  static const Regex& url = *new Regex(R"(https?://[^\s"'<>，。；]+)");
  auto m = url.find(text);
  return m ? m->str() : std::string();
}

std::string extract_first_url_in_value(const ojson& value) {
  if (!json_truthy(value)) return {};
  if (value.is_string()) return extract_first_url(value.get_ref<const std::string&>());
  // In the JSON text the quotation mark closing a string also ends the address. Object keys are
  // part of that text and are searched too.
  const std::string text = dumps(value, compact_style());
  return extract_first_url(text);
}

std::string read_public_url_for_image(const fs::path& path) {
  // A bare file name has an empty parent path; "." gives the folder check a real directory.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  const std::string stem = path.stem().string();
  // For cat.png the order is cat.png.url, cat.url, cat.png.txt, cat.txt. A file without an address
  // does not end the search.
  for (const std::string& side : {name + ".url", stem + ".url", name + ".txt", stem + ".txt"}) {
    auto content = read_text_side_file(folder / side, folder);
    if (!content) continue;
    std::string found = extract_first_url(*content);
    if (!found.empty()) return found;
  }
  for (std::string_view map_name : PUBLIC_URL_MAP_FILES) {
    auto map = read_map_side_file(folder / map_name, folder);
    if (!map || !map->is_object()) continue;
    // The whole path must match the key exactly as the caller spelled it. An entry without an
    // address falls through to the next key, then the next map.
    for (const std::string& key : {name, stem, path.string()}) {
      auto it = map->find(key);
      if (it == map->end()) continue;
      std::string found = extract_first_url_in_value(*it);
      if (!found.empty()) return found;
    }
  }
  return {};
}

std::vector<std::string> public_urls_for_images(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    std::string url = read_public_url_for_image(path);
    // Skipped and repeated entries mean a result's index does not match its path's index.
    if (!url.empty() && std::find(out.begin(), out.end(), url) == out.end()) out.push_back(std::move(url));
  }
  return out;
}

}  // namespace kestrune
