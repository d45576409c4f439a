#pragma once
// Writing a generated image to its output file. At this point the image exists
// only in memory and the provider is not asked for it again, so the write never
// leaves a partial file (a temporary sibling "<name>.<process id>.<thread id>.part" is
// flushed and renamed over the target), is tried a few times, and a final
// failure is its own failure class, apart from generation failures.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "generation/client/image_client_timing.h"

namespace kestrune {

inline constexpr int SAVE_ATTEMPTS = 3;

// Waits between two attempts (one second when unset); tests pass their own.
using SavePause = std::function<void(std::chrono::milliseconds)>;

// Creates the target's folder, writes the bytes to the thread's temporary file
// and renames it over the target; on failure removes the temporary file and,
// when another attempt follows, pauses one second. max(1, attempts) attempts.
// After the last failure throws GeneratedImageSaveError
// "图片已生成，但本地保存失败；未重新生成。请检查磁盘空间、文件夹权限或文件占用：" and the
// last failure's text.
void save_generated_bytes_with_retry(const std::filesystem::path& path, std::string_view data,
                                     int attempts = SAVE_ATTEMPTS, const SavePause& pause = {});

// What the last attempt of a save failure ran into, as the saver wrote it
// ("无法写入文件 <path>：<the system's reason>"): the message without its
// leading sentence.
std::string save_failure_detail(std::string_view message);

// The pause between save attempts of a client's task: the client's own pause
// when its timing has one (tests), else the saver's one second.
SavePause save_pause_of(const ImageClientTiming& timing);

// The temporary file of the calling thread for `path`.
std::filesystem::path save_part_path(const std::filesystem::path& path);

}  // namespace kestrune
