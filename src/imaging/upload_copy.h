#pragma once
// Small JPEG upload copies of reference images: every reference of an image
// request is sent as an RGB baseline JPEG of at most UPLOAD_IMAGE_MAX_BYTES,
// made in a private folder that lives as long as the request. The user's files
// are only read.
#include <array>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/module_records.h"
#include "imaging/result_image.h"
#include "platform/owned_temporaries.h"
#include "records/failures.h"

namespace kestrune {

// Qualities tried for every size, best first.
inline constexpr std::array<int, 10> UPLOAD_QUALITY_LADDER = {88, 82, 76, 70, 64, 58, 52, 46, 40, 35};
// Factor applied to the long-edge target between passes.
inline constexpr double UPLOAD_SHRINK_FACTOR = 0.85;
// Prefix of the private folder that holds one request's copies.
inline constexpr const char* UPLOAD_FOLDER_PREFIX = "plrn_upload_";

// The long-edge targets of the passes over a picture whose long edge is
// `long_edge`: the edge itself, then shrunk by UPLOAD_SHRINK_FACTOR (cut to whole
// pixels) per pass, never below UPLOAD_IMAGE_MIN_SIDE, until that is reached.
// 1024 gives 1024, 870, 739, 628, 533, 512; 512 or less gives the edge alone.
std::vector<int> upload_pass_edges(int long_edge);

// The size of a pass at long edge `target`: both sides scaled by target / long
// edge and cut to whole pixels, never below 1 (5000 x 7 at 512 gives 512 x 1).
PixelSize upload_pass_size(int width, int height, int target);

// "ref_01_upload.jpg", "ref_12_upload.jpg", "ref_123_upload.jpg".
std::string upload_copy_name(int index);

// The copy of `src` in `temp_dir`: the first quality of the ladder whose copy
// fits the budget, at the full size and then with the long edge shrunk by
// UPLOAD_SHRINK_FACTOR per pass down to UPLOAD_IMAGE_MIN_SIDE; when nothing
// fits there, the quality-UPLOAD_IMAGE_MIN_QUALITY copy of the last pass,
// whatever its size. `src` itself, unchanged, when no verified copy could be
// made (missing, unreadable or corrupt file, encoder or disk failure). Never
// throws.
std::filesystem::path compress_image_to_jpg_under_200k(const std::filesystem::path& src,
                                                       const std::filesystem::path& temp_dir, int index = 1);

// What making one copy took, for measurements: the passes (sizes tried), the
// JPEG encodings made, and the quality and long edge of the copy returned
// (0 when the source itself came back).
struct UploadCopyStats {
  int passes = 0;
  int encodes = 0;
  int quality = 0;
  int long_edge = 0;
  bool last_resort = false;  // nothing fitted: the lowest quality of the smallest pass
  // The source's decode, in milliseconds: also the check that it is a picture.
  double decode_ms = 0;
  // The long edge of the picture the last pass was resized from: the source's
  // own, as every pass resizes from the full decode.
  int source_long_edge = 0;
};

// The same against another byte budget; `stats`, when given, is filled in.
std::filesystem::path compress_image_to_jpg_within(const std::filesystem::path& src,
                                                   const std::filesystem::path& temp_dir, int index,
                                                   std::size_t max_bytes, UploadCopyStats* stats = nullptr);

// As compress_image_to_jpg_within, but a source that no decoder reads as a
// picture within the user-photo decode bounds (no picture at all, data cut
// short, a header declaring more than the bounds) throws ReferenceNotPicture
// naming it instead of coming back: such a file must never reach a provider.
// The copy's own decode is the check, so it costs no decode of its own. A
// picture that decodes but cannot be copied (encoder or disk failure) still
// comes back as `src`, and so does a file that cannot be opened at all.
std::filesystem::path upload_copy_or_refuse(const std::filesystem::path& src, const std::filesystem::path& temp_dir,
                                            int index, std::size_t max_bytes = UPLOAD_IMAGE_MAX_BYTES,
                                            UploadCopyStats* stats = nullptr);

// The refusal of a task whose references `files` are no pictures:
// "参考图无法读取为图片：a.jpg、b.png" (file names only), with the code
// REFERENCE_NOT_PICTURE_CODE.
ReferenceNotPicture reference_not_picture(const std::vector<std::filesystem::path>& files);

// For a route that sends references without upload copies: throws
// reference_not_picture for those of `files` that do not decode completely
// as pictures within the user-photo bounds (decoded reduced where the format
// allows, and never held whole). Files that cannot be opened are left to the
// request, as are pictures that decode.
void require_pictures(const std::vector<std::filesystem::path>& files);

// One entry per input, in order: the copy numbered by position from 1, or the
// input's own path when its copy cannot be made.
std::vector<std::filesystem::path> prepare_upload_reference_images(const std::vector<std::filesystem::path>& image_paths,
                                                                   const std::filesystem::path& temp_dir);

// The private temporary folder (mode 0700, named UPLOAD_FOLDER_PREFIX, the
// process id, "_" and six random characters) of one image request's upload
// copies, removed with everything in it when the request ends, however it
// ends; a lock inside it tells later processes that its owner still runs.
// Throws platform::PlatformError when the folder cannot be made.
class UploadFolder {
 public:
  UploadFolder() : folder_(UPLOAD_FOLDER_PREFIX) {}

  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  platform::OwnedTempFolder folder_;
};

// The upload copies of one run, shared by its tasks: a reference sent by
// several tasks (one product with several prompts, a fixed reference in every
// task) is copied once and the same file sent by each of them. A copy is made
// with compress_image_to_jpg_under_200k and so holds the same bytes as one made
// for a single request; it is made again when the reference's size or
// modification time changed. Thread-safe: tasks that ask for one copy at once
// wait for the first to make it. A copy stays on disk while a task holds it,
// even once a newer one replaced it; the cache itself keeps only the most
// recently used ones, so a long run keeps neither memory nor disk growing. A
// copy no task holds any more leaves its folder and file to a later copy,
// which renames them and writes over the file, instead of deleting them. Everything goes with
// the cache and the last task that held a copy.
class UploadCopyCache {
 public:
  struct Copy;
  // The copies one request sends; they stay on disk while it holds them.
  using Held = std::vector<std::shared_ptr<const Copy>>;

  explicit UploadCopyCache(std::size_t capacity = 64);
  ~UploadCopyCache();
  UploadCopyCache(const UploadCopyCache&) = delete;
  UploadCopyCache& operator=(const UploadCopyCache&) = delete;

  // As prepare_upload_reference_images: one entry per input, the copy numbered
  // by position from 1, or the input itself when its copy cannot be made; the
  // copies are added to `held`. Throws reference_not_picture naming every
  // input that is no picture (upload_copy_or_refuse), once all were tried;
  // such a refusal is remembered like a copy, so later tasks sending the same
  // file are refused without decoding it again. Throws
  // platform::PlatformError when the private folder cannot be made.
  std::vector<std::filesystem::path> prepare(const std::vector<std::filesystem::path>& image_paths, Held& held);

  // How many copies were made so far (for measurements and tests).
  std::size_t copies_made() const { return made_.load(); }

 private:
  struct Slot;
  struct Entry {
    std::shared_ptr<Slot> slot;
    std::list<std::string>::iterator used;
  };

  std::filesystem::path copy_of(const std::filesystem::path& src, int index, Held& held);
  // Null when the copy cannot be made; throws ReferenceNotPicture.
  std::shared_ptr<const Copy> make_copy(const std::filesystem::path& src, int index);

  const std::size_t capacity_;
  std::atomic<std::size_t> made_{0};
  std::mutex lock_;  // guards everything below
  struct Folders;
  std::shared_ptr<Folders> folders_;  // made with the first copy
  std::size_t next_folder_ = 0;
  std::map<std::string, Entry, std::less<>> slots_;
  std::list<std::string> recent_;  // keys of slots_, most recently used first
};

// Removes the upload folders that killed processes left in the temporary
// folder; those of a process that still runs stay. Never throws; returns how
// many were removed.
std::size_t remove_abandoned_upload_folders();

}  // namespace kestrune
