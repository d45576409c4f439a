#include "generation/imaging/upload_copy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/state_file_read.h"
#include "core/text.h"
#include "generation/imaging/image_bytes.h"
#include "records/generation_outcome.h"

namespace kestrune {

namespace {

namespace fs = std::filesystem;
using imaging::ImageFormat;
using vips::VImage;

struct LadderOutcome {
  std::optional<imaging::EncodedBytes> fit;          // the first verified copy within the budget
  std::optional<imaging::EncodedBytes> last_resort;  // the verified copy at the lowest quality
  int quality = 0;                                   // of `fit`
};

// The picture of one pass. A pass below the full size is resized from the full
// picture as its first encoding reads it; most such passes end after that one
// encoding, so only a pass that needs more holds its picture in memory (resized
// once more, then kept for every further encoding).
class PassPicture {
 public:
  PassPicture(const VImage& full, int width, int height)
      : picture_(width == full.width() && height == full.height() ? full
                                                                   : imaging::resize_exact(full, width, height)),
        held_(picture_.width() == full.width() && picture_.height() == full.height()) {}

  int width() const { return picture_.width(); }
  int height() const { return picture_.height(); }

  // The picture for one more encoding.
  const VImage& next() {
    if (read_ && !held_) {
      lease_ = imaging::image_pixel_budget().acquire(static_cast<long long>(width()) * height());
      picture_ = picture_.copy_memory();
      held_ = true;
    }
    read_ = true;
    return picture_;
  }

 private:
  imaging::PixelLease lease_;  // declared first: given back once the pixels are gone
  VImage picture_;
  bool held_;
  bool read_ = false;
};

// Formats whose decoder can reduce the picture while it decodes.
bool reducible(ImageFormat format) { return format == ImageFormat::jpeg || format == ImageFormat::webp; }

bool verified(std::string_view bytes, const PassPicture& picture) {
  return imaging::encoded_picture_matches(bytes, ImageFormat::jpeg, picture.width(), picture.height());
}

// A copy at the top quality costs about two bits a pixel or more in a photo,
// and never much under half a bit: a picture with more pixels than this many
// per budget byte is no fit there, and is tried from the lowest quality up.
constexpr std::size_t TOP_QUALITY_PIXELS_PER_BYTE = 16;

// One pass over the quality ladder at one size: the first quality, in ladder
// order, whose copy verifies and fits. JPEG output only shrinks as the quality
// falls, so the steps need not be tried in ladder order. With `top_first` the
// top quality is tried first: a small reference fits there at once. Then the
// lowest: when even that copy is over the budget no step can fit and the pass
// is over. Otherwise the first fitting step is found by halving the ladder, a
// handful of encodings instead of up to ten at the largest size that fits.
// Encoder failures propagate: they end the whole attempt.
LadderOutcome run_ladder(PassPicture& picture, std::size_t max_bytes, bool top_first, UploadCopyStats& stats) {
  LadderOutcome outcome;
  constexpr std::size_t last = UPLOAD_QUALITY_LADDER.size() - 1;
  std::array<std::optional<imaging::EncodedBytes>, UPLOAD_QUALITY_LADDER.size()> encoded;
  auto fits = [&](std::size_t step) {
    if (!encoded[step]) {
      encoded[step] = imaging::encode_jpeg_bytes(picture.next(), UPLOAD_QUALITY_LADDER[step]);
      ++stats.encodes;
    }
    return encoded[step]->size() <= max_bytes && verified(encoded[step]->view(), picture);
  };
  auto found = [&](std::size_t step) {
    outcome.fit = std::move(encoded[step]);
    outcome.quality = UPLOAD_QUALITY_LADDER[step];
    return std::move(outcome);
  };
  std::size_t low = 0;  // no step below `low` fits
  if (top_first) {
    if (fits(0)) return found(0);
    low = 1;
  }
  const bool lowest_fits = fits(last);
  if (!lowest_fits) {
    if (verified(encoded[last]->view(), picture)) outcome.last_resort = std::move(encoded[last]);
    // A copy that failed verification says nothing about its size: walk the
    // ladder step by step.
    if (outcome.last_resort) return outcome;
    for (std::size_t step = low; step < last; ++step)
      if (fits(step)) return found(step);
    return outcome;
  }
  std::size_t high = last;  // the answer lies in [low, high]; `high` fits
  while (low < high) {
    const std::size_t middle = (low + high) / 2;
    if (fits(middle))
      high = middle;
    else
      low = middle + 1;
  }
  return found(high);
}

// Writes the copy and checks that the disk gives back the same bytes. The
// bytes themselves were verified as a JPEG of the pass's size before they
// were chosen, so the same bytes read back need no second look.
bool write_verified(const fs::path& copy, std::string_view bytes) {
  {
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return false;
  }
  std::ifstream in(copy, std::ios::binary);
  if (!in) return false;
  std::array<char, 64 * 1024> chunk;
  std::size_t at = 0;
  while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
    const auto got = static_cast<std::size_t>(in.gcount());
    if (bytes.substr(at, got) != std::string_view(chunk.data(), got)) return false;
    at += got;
  }
  return at == bytes.size();
}

}  // namespace

std::string upload_copy_name(int index) { return fmt::format("ref_{:02d}_upload.jpg", index); }

std::vector<int> upload_pass_edges(int long_edge) {
  std::vector<int> edges = {long_edge};
  for (int target = long_edge; target > UPLOAD_IMAGE_MIN_SIDE;) {
    target = std::max(UPLOAD_IMAGE_MIN_SIDE, static_cast<int>(target * UPLOAD_SHRINK_FACTOR));
    edges.push_back(target);
  }
  return edges;
}

PixelSize upload_pass_size(int width, int height, int target) {
  const double scale = static_cast<double>(target) / std::max(width, height);
  return {std::max(1, static_cast<int>(width * scale)), std::max(1, static_cast<int>(height * scale))};
}

fs::path compress_image_to_jpg_under_200k(const fs::path& src, const fs::path& temp_dir, int index) {
  return compress_image_to_jpg_within(src, temp_dir, index, UPLOAD_IMAGE_MAX_BYTES);
}

fs::path compress_image_to_jpg_within(const fs::path& src, const fs::path& temp_dir, int index,
                                      std::size_t max_bytes, UploadCopyStats* stats) {
  try {
    return upload_copy_or_refuse(src, temp_dir, index, max_bytes, stats);
  } catch (const ReferenceNotPicture&) {
    return src;
  }
}

ReferenceNotPicture reference_not_picture(const std::vector<fs::path>& files) {
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const fs::path& file : files) names.push_back(file.filename().string());
  return ReferenceNotPicture(fmt::format("{}：{}", REFERENCE_NOT_PICTURE_TEXT, text::join(names, "、")),
                             {.code = std::string(REFERENCE_NOT_PICTURE_CODE)});
}

fs::path upload_copy_or_refuse(const fs::path& src, const fs::path& temp_dir, int index, std::size_t max_bytes,
                               UploadCopyStats* stats) {
  UploadCopyStats local;
  UploadCopyStats& counts = stats ? *stats : local;
  counts = {};
  std::optional<imaging::DecodedPicture> source;
  const auto decoding = std::chrono::steady_clock::now();
  try {
    source.emplace(imaging::load_flattened_rgb(src));
    counts.decode_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - decoding).count();
  } catch (const imaging::ImageUnidentified&) {
    throw reference_not_picture({src});
  } catch (const imaging::ImageTooLarge&) {
    throw reference_not_picture({src});
  } catch (...) {
    // A file that cannot be opened: the request's own read reports it.
    return src;
  }
  try {
    const fs::path copy = temp_dir / upload_copy_name(index);
    // Every pass is sized from the picture at its full size, whatever the
    // decoder reduced it to for the later passes.
    const int full_width = source->image.width(), full_height = source->image.height();
    const int long_edge = std::max(full_width, full_height);
    const bool top_first = static_cast<std::size_t>(full_width) * static_cast<std::size_t>(full_height) <=
                           max_bytes * TOP_QUALITY_PIXELS_PER_BYTE;
    double reduced_by = 1.0;  // full size over the size of the picture the passes resize from
    std::optional<PassPicture> picture;
    LadderOutcome outcome;
    auto made = [&](const imaging::EncodedBytes& bytes, int quality, bool last_resort) {
      if (!write_verified(copy, bytes.view())) return src;
      counts.quality = quality;
      counts.long_edge = std::max(picture->width(), picture->height());
      counts.last_resort = last_resort;
      return copy;
    };
    for (int target : upload_pass_edges(long_edge)) {
      // Always from the source picture, never from the previous pass.
      const PixelSize size = upload_pass_size(full_width, full_height, target);
      picture.reset();
      // Once a pass is a quarter of the size the passes resize from or less,
      // a decoder that can reduce while it decodes makes the source again at
      // no less than twice the pass: the kernel resamples a quarter of the
      // pixels or fewer, and the first decode's memory goes.
      const double room = std::min(static_cast<double>(full_width) / (2.0 * size.width),
                                   static_cast<double>(full_height) / (2.0 * size.height));
      if (reducible(source->format) && room >= 2.0 * reduced_by) {
        source.reset();
        source.emplace(imaging::load_flattened_rgb(src, {size.width, size.height}));
        reduced_by = static_cast<double>(full_width) / source->image.width();
      }
      picture.emplace(source->image, size.width, size.height);
      counts.source_long_edge = std::max(source->image.width(), source->image.height());
      ++counts.passes;
      // On a later pass even the lowest quality of the larger size before was
      // over the budget, so its top quality is no likely fit.
      outcome = run_ladder(*picture, max_bytes, top_first && counts.passes == 1, counts);
      if (outcome.fit) return made(*outcome.fit, outcome.quality, false);
    }
    // Nothing fitted down to the smallest pass: its lowest-quality copy, whatever its size.
    if (!outcome.last_resort) return src;
    return made(*outcome.last_resort, UPLOAD_IMAGE_MIN_QUALITY, true);
  } catch (...) {
    // A picture that decodes: the request carries the user's own file for it.
    return src;
  }
}

void require_pictures(const std::vector<fs::path>& files) {
  std::vector<fs::path> refused;
  for (const fs::path& file : files) {
    const std::optional<std::string> bytes = read_file_bytes(file);
    if (!bytes) continue;
    try {
      imaging::require_complete_picture(*bytes);
    } catch (const imaging::ImageUnidentified&) {
      refused.push_back(file);
    } catch (const imaging::ImageTooLarge&) {
      refused.push_back(file);
    } catch (...) {
    }
  }
  if (!refused.empty()) throw reference_not_picture(refused);
}

std::vector<fs::path> prepare_upload_reference_images(const std::vector<fs::path>& image_paths,
                                                      const fs::path& temp_dir) {
  std::vector<fs::path> out;
  out.reserve(image_paths.size());
  int index = 0;
  for (const auto& path : image_paths) out.push_back(compress_image_to_jpg_under_200k(path, temp_dir, ++index));
  return out;
}

namespace {

// What tells one version of a reference from another.
struct Stamp {
  std::uintmax_t size = 0;
  fs::file_time_type modified;
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec) || ec) return std::nullopt;
  Stamp stamp;
  stamp.size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  stamp.modified = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return stamp;
}

}  // namespace

// One copy in a folder of its own inside the cache's folder, so that copies of
// the same number never share a name.
struct UploadCopyCache::Copy {
  std::shared_ptr<UploadFolder> owner;  // kept until the last copy is gone
  fs::path folder;
  fs::path path;

  ~Copy() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

// The copy of one reference at one number: made once, by the first task that
// asks, while the others wait on `making`.
struct UploadCopyCache::Slot {
  Stamp stamp;
  std::mutex making;
  std::shared_ptr<const Copy> copy;  // under `making`
  bool not_picture = false;          // under `making`: this version of the file is no picture
};

UploadCopyCache::UploadCopyCache(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

UploadCopyCache::~UploadCopyCache() = default;

std::vector<fs::path> UploadCopyCache::prepare(const std::vector<fs::path>& image_paths, Held& held) {
  std::vector<fs::path> out;
  out.reserve(image_paths.size());
  std::vector<fs::path> refused;
  int index = 0;
  for (const auto& path : image_paths) {
    try {
      out.push_back(copy_of(path, ++index, held));
    } catch (const ReferenceNotPicture&) {
      // The others are still tried, so that the refusal names every such file.
      refused.push_back(path);
    }
  }
  if (!refused.empty()) throw reference_not_picture(refused);
  return out;
}

std::shared_ptr<const UploadCopyCache::Copy> UploadCopyCache::make_copy(const fs::path& src, int index) {
  auto copy = std::make_shared<Copy>();
  {
    // A folder that cannot be made fails the request, as it always did.
    std::lock_guard guard(lock_);
    if (!folder_) folder_ = std::make_shared<UploadFolder>();
    copy->owner = folder_;
    copy->folder = folder_->path() / std::to_string(++next_folder_);
  }
  std::error_code ec;
  if (!fs::create_directory(copy->folder, ec) || ec) return nullptr;
  copy->path = upload_copy_or_refuse(src, copy->folder, index);
  if (copy->path == src) return nullptr;
  ++made_;
  return copy;
}

fs::path UploadCopyCache::copy_of(const fs::path& src, int index, Held& held) {
  const std::optional<Stamp> stamp = stamp_of(src);
  // A reference that cannot be read cannot be copied either: it goes as it is.
  if (!stamp) return src;
  const std::string key = fmt::format("{}\n{}", index, src.native());
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard guard(lock_);
    auto found = slots_.find(key);
    if (found != slots_.end() && found->second.slot->stamp == *stamp) {
      recent_.splice(recent_.begin(), recent_, found->second.used);
    } else {
      // A changed reference gets a new slot; tasks still sending the old copy
      // keep it until they are done.
      if (found != slots_.end()) {
        recent_.erase(found->second.used);
        slots_.erase(found);
      }
      auto fresh = std::make_shared<Slot>();
      fresh->stamp = *stamp;
      recent_.push_front(key);
      found = slots_.emplace(key, Entry{std::move(fresh), recent_.begin()}).first;
      while (slots_.size() > capacity_) {
        slots_.erase(recent_.back());
        recent_.pop_back();
      }
    }
    slot = found->second.slot;
  }
  std::lock_guard making(slot->making);
  if (slot->not_picture) throw reference_not_picture({src});
  if (slot->copy) {
    held.push_back(slot->copy);
    return slot->copy->path;
  }
  std::shared_ptr<const Copy> made;
  try {
    made = make_copy(src, index);
  } catch (const ReferenceNotPicture&) {
    if (stamp_of(src) == stamp) slot->not_picture = true;
    throw;
  }
  // A failed copy is not kept: the next task tries again.
  if (!made) return src;
  held.push_back(made);
  // A reference rewritten while it was read is this task's alone.
  if (stamp_of(src) == stamp) slot->copy = made;
  return made->path;
}

std::size_t remove_abandoned_upload_folders() { return platform::remove_abandoned_temp_folders(UPLOAD_FOLDER_PREFIX); }

}  // namespace kestrune
