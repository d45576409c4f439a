#include "imaging/upload_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/state_file_read.h"
#include "core/text.h"
#include "imaging/image_bytes.h"
#include "imaging/upload_pass_search.h"
#include "platform/files.h"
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
// once more, then kept for every further encoding). A pass likely to need more
// is held from the start, which spares it the second resize.
class PassPicture {
 public:
  PassPicture(const VImage& full, int width, int height, bool hold = false)
      : picture_(width == full.width() && height == full.height() ? full
                                                                   : imaging::resize_exact(full, width, height)),
        held_(picture_.width() == full.width() && picture_.height() == full.height()) {
    if (hold && !held_) keep();
  }

  int width() const { return picture_.width(); }
  int height() const { return picture_.height(); }

  // The picture for one more encoding.
  const VImage& next() {
    if (read_ && !held_) keep();
    read_ = true;
    return picture_;
  }

 private:
  void keep() {
    lease_ = imaging::image_pixel_budget().acquire(static_cast<long long>(width()) * height());
    picture_ = picture_.copy_memory();
    held_ = true;
  }

  imaging::PixelLease lease_;  // declared first: given back once the pixels are gone
  VImage picture_;
  bool held_;
  bool read_ = false;
};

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
// `lowest`, when given, is the lowest-quality copy of this picture made
// already. Encoder failures propagate: they end the whole attempt.
LadderOutcome run_ladder(PassPicture& picture, std::size_t max_bytes, bool top_first, UploadCopyStats& stats,
                         std::optional<imaging::EncodedBytes> lowest = std::nullopt) {
  LadderOutcome outcome;
  constexpr std::size_t last = UPLOAD_QUALITY_LADDER.size() - 1;
  std::array<std::optional<imaging::EncodedBytes>, UPLOAD_QUALITY_LADDER.size()> encoded;
  encoded[last] = std::move(lowest);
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
// were chosen, so the same bytes read back need no second look. The bytes go
// over those of a file already under the name (a spare of an earlier copy),
// which is then cut to their length: ext4 writes a file that was emptied out
// to the disk as soon as it is closed, and frees and discards its blocks
// when it is emptied, where a file written over and never flushed may keep
// its blocks in memory until the next copy replaces them again.
bool write_verified(const fs::path& copy, std::string_view bytes) {
  const int fd = ::open(copy.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool same = platform::write_all(fd, bytes, false) == 0 &&
              ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
  std::array<char, 64 * 1024> chunk;
  std::size_t at = 0;
  while (same) {
    const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      same = got == 0 && at == bytes.size();
      break;
    }
    const auto length = static_cast<std::size_t>(got);
    same = bytes.substr(at, length) == std::string_view(chunk.data(), length);
    at += length;
  }
  return ::close(fd) == 0 && same;
}

// A pass whose lowest-quality copy fits: the picture and that copy, kept for
// the rest of its ladder.
struct FittingPass {
  int pass = 0;
  std::optional<PassPicture> picture;
  imaging::EncodedBytes lowest;
  int source_long_edge = 0;
};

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
    const bool top_first = static_cast<std::size_t>(full_width) * static_cast<std::size_t>(full_height) <=
                           max_bytes * TOP_QUALITY_PIXELS_PER_BYTE;
    std::vector<PixelSize> sizes;
    std::vector<long long> pixels;
    for (int target : upload_pass_edges(std::max(full_width, full_height))) {
      sizes.push_back(upload_pass_size(full_width, full_height, target));
      pixels.push_back(static_cast<long long>(sizes.back().width) * sizes.back().height);
    }
    const int last = static_cast<int>(sizes.size()) - 1;
    // Every pass resizes from the full decode: a decoder's own reduction
    // (JPEG's scaled transform, WebP's rescaler) folds fine detail into moiré
    // that the kernel alone does not.
    const imaging::DecodedPicture& full = *source;

    auto made = [&](const PassPicture& picture, const imaging::EncodedBytes& bytes, int quality, bool last_resort,
                    int source_long_edge) {
      if (!write_verified(copy, bytes.view())) return src;
      counts.quality = quality;
      counts.long_edge = std::max(picture.width(), picture.height());
      counts.last_resort = last_resort;
      counts.source_long_edge = source_long_edge;
      return copy;
    };
    // The ladder pass after pass from `first` on, each pass trying its
    // qualities until one fits. Only the first pass may try the top quality
    // first: on a later one even the lowest quality of the larger size before
    // was over the budget.
    auto in_order = [&](int first) {
      std::optional<PassPicture> picture;
      LadderOutcome outcome;
      for (int pass = first; pass <= last; ++pass) {
        picture.reset();
        const imaging::DecodedPicture& from = full;
        const PixelSize size = sizes[static_cast<std::size_t>(pass)];
        picture.emplace(from.image, size.width, size.height);
        const int from_edge = std::max(from.image.width(), from.image.height());
        ++counts.passes;
        outcome = run_ladder(*picture, max_bytes, top_first && pass == 0, counts);
        if (outcome.fit) return made(*picture, *outcome.fit, outcome.quality, false, from_edge);
        if (pass == last && outcome.last_resort)
          return made(*picture, *outcome.last_resort, UPLOAD_IMAGE_MIN_QUALITY, true, from_edge);
      }
      return src;
    };

    // The first fitting pass is found from a few of the passes' lowest-quality
    // copies (UploadPassSearch), then its ladder runs as the ladder in order
    // would run it there.
    UploadPassSearch search(pixels, max_bytes);
    std::optional<FittingPass> fitting;
    std::optional<FittingPass> smallest;  // the last pass, when not even its lowest quality fits
    // Encodes the lowest-quality copy of `pass` from the full picture. False
    // when the copy does not verify: what it weighs then tells nothing.
    auto probe = [&](int pass, bool likely_fits) {
      const imaging::DecodedPicture& from = full;
      const PixelSize size = sizes[static_cast<std::size_t>(pass)];
      PassPicture picture(from.image, size.width, size.height, likely_fits);
      ++counts.passes;
      imaging::EncodedBytes lowest = imaging::encode_jpeg_bytes(picture.next(), UPLOAD_IMAGE_MIN_QUALITY);
      ++counts.encodes;
      if (!verified(lowest.view(), picture)) return false;
      const std::size_t bytes = lowest.size();
      search.measured(pass, bytes, true);
      if (bytes <= max_bytes || pass == last) {
        FittingPass kept{pass, std::move(picture), std::move(lowest),
                         std::max(from.image.width(), from.image.height())};
        (bytes <= max_bytes ? fitting : smallest) = std::move(kept);
      }
      return true;
    };

    if (top_first || last == 0) {
      // A small picture mostly fits at its own size, at the top quality.
      std::optional<PassPicture> picture;
      picture.emplace(full.image, sizes[0].width, sizes[0].height);
      ++counts.passes;
      LadderOutcome outcome = run_ladder(*picture, max_bytes, top_first, counts);
      if (outcome.fit) return made(*picture, *outcome.fit, outcome.quality, false, std::max(full_width, full_height));
      if (!outcome.last_resort) return in_order(1);
      if (last == 0)
        return made(*picture, *outcome.last_resort, UPLOAD_IMAGE_MIN_QUALITY, true, std::max(full_width, full_height));
      search.measured(0, outcome.last_resort->size(), true);
    } else {
      // The smallest pass costs little and tells how the larger ones weigh.
      if (!probe(last, false)) return in_order(0);
    }
    while (const std::optional<UploadPassSearch::Probe> next = search.next()) {
      if (!probe(next->pass, next->likely_fits)) return in_order(search.last_over() + 1);
    }
    if (search.first_fitting() > last) {
      if (!smallest) return in_order(search.last_over() + 1);
      return made(*smallest->picture, smallest->lowest, UPLOAD_IMAGE_MIN_QUALITY, true, smallest->source_long_edge);
    }
    if (!fitting || fitting->pass != search.first_fitting()) return in_order(search.last_over() + 1);
    const LadderOutcome outcome =
        run_ladder(*fitting->picture, max_bytes, top_first && fitting->pass == 0, counts, std::move(fitting->lowest));
    if (!outcome.fit) return in_order(fitting->pass);
    return made(*fitting->picture, *outcome.fit, outcome.quality, false, fitting->source_long_edge);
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

namespace {

// What the file of a kept copy folder is called until a copy takes it.
constexpr const char* SPARE_COPY_NAME = "spare";
// Copy folders kept for later copies: about as many as tasks in flight.
constexpr std::size_t SPARE_COPY_FOLDERS = 32;

}  // namespace

// The cache's private folder, and the copy folders in it that no task holds
// any more, each kept with its file for the next copy to write over: a run makes and
// drops a copy for nearly every task, and ext4 without a journal passes over
// every inode freed in the last half minute when it makes a file, so each
// folder and file deleted would make every later file dearer, the results'
// included. A kept folder is renamed to the next copy's number and its file
// to the copy's name, so no copy's path ever names another copy.
struct UploadCopyCache::Folders {
  UploadFolder folder;  // removed, with everything in it, with the last copy
  std::mutex lock;
  std::vector<fs::path> spares;  // under `lock`

  // Keeps `copy_folder` for a later copy, with `file` (its one file)
  // renamed; false when it is not kept. The file keeps its bytes until the
  // next copy writes over them (write_verified): a few spares of a copy's
  // size at most.
  bool keep(const fs::path& copy_folder, const fs::path& file) noexcept {
    try {
      {
        std::lock_guard guard(lock);
        if (spares.size() >= SPARE_COPY_FOLDERS) return false;
      }
      if (::rename(file.c_str(), (copy_folder / SPARE_COPY_NAME).c_str()) != 0) return false;
      std::lock_guard guard(lock);
      spares.push_back(copy_folder);
      return true;
    } catch (...) {
      return false;
    }
  }

  // Makes `copy_folder` for a copy named `name`: a kept folder renamed, or a
  // new one. False when there is none.
  bool make(const fs::path& copy_folder, const std::string& name) {
    fs::path spare;
    {
      std::lock_guard guard(lock);
      if (!spares.empty()) {
        spare = std::move(spares.back());
        spares.pop_back();
      }
    }
    std::error_code ec;
    if (!spare.empty()) {
      if (::rename(spare.c_str(), copy_folder.c_str()) == 0) {
        // The copy is written over the spare file; without it, into a new one.
        ::rename((copy_folder / SPARE_COPY_NAME).c_str(), (copy_folder / name).c_str());
        return true;
      }
      fs::remove_all(spare, ec);
    }
    return fs::create_directory(copy_folder, ec) && !ec;
  }
};

// One copy in a folder of its own inside the cache's folder, so that copies of
// the same number never share a name.
struct UploadCopyCache::Copy {
  std::shared_ptr<Folders> owner;  // kept until the last copy is gone
  fs::path folder;
  fs::path path;  // inside `folder`, once the copy is made

  ~Copy() {
    if (!path.empty() && path.parent_path() == folder && owner->keep(folder, path)) return;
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
    if (!folders_) folders_ = std::make_shared<Folders>();
    copy->owner = folders_;
    copy->folder = folders_->folder.path() / std::to_string(++next_folder_);
  }
  if (!copy->owner->make(copy->folder, upload_copy_name(index))) return nullptr;
  const fs::path made = upload_copy_or_refuse(src, copy->folder, index);
  // The source itself came back: the copy's folder goes, the user's file is
  // never touched.
  if (made == src) return nullptr;
  copy->path = made;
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
