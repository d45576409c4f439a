#pragma once
// A reference image of the stand-alone video window as the data URI its
// request body carries: the whole file, unchanged, in standard base64. Any
// thread; touches nothing but the file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The largest reference accepted, in bytes (25 MiB): the request body stays
// near 35 MB of base64.
inline constexpr std::uintmax_t VIDEO_REFERENCE_LIMIT = 26214400;

// "image/png", "image/jpeg" or "image/webp" by the last extension in any
// letter case (".png", ".jpg", ".jpeg", ".webp"); nullopt for anything else.
std::optional<std::string_view> video_reference_mime(const std::filesystem::path& path);

// "data:<mime>;base64,<the file>". The size is tested before the extension, so
// an oversized file of any type says so: "参考图超过25MB：<name>", then
// "视频参考图仅支持 png/jpg/webp：<name>" (name: the last path component). A
// file that cannot be found or read fails with the system's reason. A file
// that grows past the limit while it is read is refused like an oversized one.
std::string video_image_data_uri(const std::filesystem::path& path);

}  // namespace kestrune
