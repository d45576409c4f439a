/*
 * Builds a data URI from an image file, unchanged, for a request body. Size and type are checked
 * before the file is opened, then the bytes are read and encoded chunk by chunk into one string.
 * The size is counted again during reading, since the first check only saw the file as it was
 * then.
 */
#include "generation/video/video_image_data_uri.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/error.h"
#include "core/file_error.h"
#include "core/text.h"
#include "imaging/image_bytes_urls.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// Whole groups of three bytes, so the encoded pieces join without padding in
// between.
constexpr std::size_t kChunk = std::size_t{3} << 20;

[[noreturn]] void too_large(const fs::path& path) {
  throw Error("参考图超过25MB：" + path.filename().string());
}

}  // namespace

std::optional<std::string_view> video_reference_mime(const fs::path& path) {
  const std::string suffix = text::lower(path.extension().string());
  if (suffix == ".png") return "image/png";
  if (suffix == ".jpg" || suffix == ".jpeg") return "image/jpeg";
  if (suffix == ".webp") return "image/webp";
  return std::nullopt;
}

std::string video_image_data_uri(const fs::path& path) {
  const std::string name = path.filename().string();
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) throw_file_error("无法读取视频参考图：" + name, ec);
  if (size > VIDEO_REFERENCE_LIMIT) too_large(path);
  const std::optional<std::string_view> mime = video_reference_mime(path);
  if (!mime) throw Error("视频参考图仅支持 png/jpg/webp：" + name);

  std::ifstream in(path, std::ios::binary);
  // Opening a stream need not set errno, so a missing value is reported as a file that was not
  // found.
  if (!in) throw_file_error("无法读取视频参考图：" + name, std::error_code(errno ? errno : ENOENT, std::generic_category()));
  // Encoded piece by piece: the file's bytes are never held whole beside
  // their text.
  std::string out = "data:" + std::string(*mime) + ";base64,";
  // Base64 writes 4 characters for every 3 bytes or part of them, so 5 bytes need 8.
  out.reserve(out.size() + 4 * ((size + 2) / 3));
  std::string chunk(kChunk, '\0');
  std::uintmax_t total = 0;
  for (;;) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    // Reaching the end in a short read sets the eof and fail bits but not the bad bit, so a normal
    // last chunk passes.
    if (in.bad()) throw_file_error("无法读取视频参考图：" + name, std::error_code(EIO, std::generic_category()));
    total += got;
    if (total > VIDEO_REFERENCE_LIMIT) too_large(path);
    if (got == 0) break;
    out += base64_encode(std::string_view(chunk.data(), got));
    // A short chunk is the last one, so padding can appear only at the end of the text.
    if (got < chunk.size()) break;
  }
  return out;
}

}  // namespace kestrune
