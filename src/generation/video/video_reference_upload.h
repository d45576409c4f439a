#pragma once
// The reference photos of one video, published on the public image host:
// video providers read product photos only by public https link. Each photo is
// re-encoded (reference_jpeg.h), uploaded once per run and handed back in the
// order the prompt refers to them (@Image1 is the main photo). Everything
// uploaded is world-readable.
//
// Blocking: runs on the video run's worker thread, one photo after another.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "generation/video/video_task_client.h"

namespace kestrune {

// The links a video run has uploaded, by the photo's absolute path with links
// resolved (its text). The worker makes one when a run starts, passes it for
// every product group and drops it with the run; it removes a group's entries
// to have the group uploaded afresh. Used by one thread; no lock.
using ReferenceLinkCache = std::map<std::string, std::string>;

inline constexpr int DEFAULT_MAX_VIDEO_REFS = 5;

// Links and photos of the same length: urls[i] is the link of paths[i], the
// (i + 1)-th reference photo; the main photo is always first.
struct VideoReferenceUrls {
  std::vector<std::string> urls;
  std::vector<std::filesystem::path> paths;
};

// The photos of one video in the order the prompt numbers them: `main_path`
// first, then every photo of `all_paths` that is not `main_path`, in order,
// repeats kept. More photos than `max_video_refs` fail as below, before any
// photo is read.
std::vector<std::filesystem::path> video_reference_photos(const std::filesystem::path& main_path,
                                                          const std::vector<std::filesystem::path>& all_paths,
                                                          int max_video_refs = DEFAULT_MAX_VIDEO_REFS);

// The long side of a photo the prompt writer is shown.
inline constexpr int WRITER_PHOTO_MAX_SIDE = 1280;

// One reference photo as the prompt writer sees it before anything is
// published: the picture the image host would get (reference_jpeg.h) with its
// long side at most WRITER_PHOTO_MAX_SIDE, as a JPEG data URI. The writer reads
// photos in "low" detail, so the smaller copy shows the model what the
// published one would. A conversion failure reads
// "参考图转JPG失败：<name> · <text>" (its cause).
std::string writer_reference_image(const std::filesystem::path& photo);

// Uploads a product group's photos in the order of video_reference_photos.
// `video` (the model's record) is not read. `emit` gets one progress line per photo:
// "上传参考图 @Image<i>：<name> → JPG <KB>KB" (bytes / 1024, ties to even), or
// "复用已上传参考图 @Image<i>：<name>" for a photo whose resolved path is in
// `url_cache`; nothing else is uploaded for it. `url_cache` (may be null:
// nothing reused or recorded) gets each accepted link right after its upload,
// so uploads before a failure stay recorded. The key is
// builtin_service()->freeimage_api_key, read once; an empty key is sent and the
// host's refusal reported.
// An upload is accepted when the status is below 400, `status_code` is the
// number 200 and `image`.`url` (trimmed, "\/" read as "/") begins with
// "https://" in any letter case; the link keeps the case received.
// Failures (Error, nothing retried, one failure ends the call):
// - more photos than `max_video_refs`, before anything is converted or sent:
//   "当前视频模型最多支持 <n> 张参考图，本组共有 <m> 张；超出上限：<names of the
//   excess photos joined by 、>。";
// - "参考图转JPG失败：<name> · <text>" (the conversion failure is its cause);
// - "Freeimage上传失败：<name> · <text>" for a failure of the HTTP client (its
//   cause);
// - "Freeimage上传失败：<name> · HTTP <status> · <detail>" for a reply refused:
//   the reply's `error`, else its `status_txt` (each when not empty-like), else
//   the first 300 characters of the body. Keys echoed by the host are masked.
// A failure of `emit` reaches the caller unchanged.
VideoReferenceUrls video_freeimage_reference_urls(const std::filesystem::path& main_path,
                                                  const std::vector<std::filesystem::path>& all_paths,
                                                  const ojson& video, const VideoEmit& emit,
                                                  int max_video_refs = DEFAULT_MAX_VIDEO_REFS,
                                                  ReferenceLinkCache* url_cache = nullptr);

// The photos of `all_paths` that are not `main_path`, in order, repeats kept.
// Paths compare by their absolute, normalised form, case-exact as the file
// system is.
std::vector<std::filesystem::path> other_photos(const std::filesystem::path& main_path,
                                                const std::vector<std::filesystem::path>& all_paths);

// The size of a JPEG in the progress line: bytes / 1024 rounded to the nearest
// whole number, ties to even (1536 and 2560 bytes both give 2).
long long reference_kilobytes(std::size_t bytes);

}  // namespace kestrune
