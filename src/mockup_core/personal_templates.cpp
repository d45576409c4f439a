#include "mockup_core/personal_templates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <vips/vips8>

#include "core/atomic_json.h"
#include "core/file_error.h"
#include "core/path_resolve.h"
#include "core/rounding.h"
#include "core/sha256_stream.h"
#include "core/state_file_read.h"
#include "core/text.h"
#include "core/zip_package.h"
#include "imaging/image_bytes.h"
#include "mockup_core/mockup_client.h"
#include "mockup_core/page_archive.h"
#include "mockup_core/work_file.h"
#include "platform/files.h"
#include "records/random_id.h"

namespace kestrune::mockups {

namespace {

using vips::VImage;

constexpr const char* COVER_SUFFIX = ".preview.png";
// A cover takes the first frame alone, so only the picture's own size counts:
// the user's chosen picture up to MAX_COVER_PIXELS, a template's own preview
// up to the bound of pictures from outside.
constexpr imaging::DecodeLimits COVER_LIMITS{MAX_COVER_PIXELS, std::numeric_limits<long long>::max(), false};
constexpr imaging::DecodeLimits PREVIEW_LIMITS{MAX_PREVIEW_PIXELS, std::numeric_limits<long long>::max(), false};

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

fs::path cover_path(const fs::path& folder, const std::string& digest) { return folder / (digest + COVER_SUFFIX); }

// The cover's PNG: 8-bit RGB with any alpha dropped (not blended), fitted into
// COVER_SIDE × COVER_SIDE with bicubic resampling.
std::string cover_png(const VImage& picture) {
  try {
    VImage rgb = imaging::to_srgb8(picture);
    if (imaging::has_alpha_band(rgb)) rgb = rgb.extract_band(0, VImage::option()->set("n", 3));
    const auto [width, height] = cover_size(rgb.width(), rgb.height());
    VImage out = rgb;
    if (width != rgb.width() || height != rgb.height()) {
      out = rgb.resize(static_cast<double>(width) / rgb.width(),
                       VImage::option()
                           ->set("vscale", static_cast<double>(height) / rgb.height())
                           ->set("kernel", VIPS_KERNEL_CUBIC));
      if (out.width() != width || out.height() != height) {
        // The resampler rounds its output size; settle the last pixel exactly.
        out = out.crop(0, 0, std::min(width, out.width()), std::min(height, out.height()));
        out = out.embed(0, 0, width, height, VImage::option()->set("extend", VIPS_EXTEND_COPY));
      }
    }
    return imaging::encode_png(out.cast(VIPS_FORMAT_UCHAR));
  } catch (const vips::VError&) {
    vips_error_clear();
    throw imaging::ImageUnidentified("无法生成封面图片。");
  }
}

// The picture shrinks while it loads to the cover's size (a JPEG by its
// decoder, the others streamed through the resize); a smaller one is enlarged
// by cover_png alone.
std::string cover_png_from_bytes(std::string_view bytes, const imaging::DecodeLimits& limits,
                                 imaging::Orientation orientation) {
  const imaging::SizeRule shrunk = [](int width, int height) {
    if (std::max(width, height) <= COVER_SIDE) return imaging::TargetSize{width, height};
    const auto [w, h] = cover_size(width, height);
    return imaging::TargetSize{w, h};
  };
  const imaging::DecodedPicture picture = imaging::decode_image_resized(
      bytes, shrunk, limits,
      {.shrink_kernel = VIPS_KERNEL_CUBIC, .alpha = imaging::AlphaRule::drop, .orientation = orientation});
  return cover_png(picture.image);
}

// A template's preview as its cover, or the sentence that names the file, the
// member and the size when the preview is larger than a cover may be.
std::string preview_cover_png(std::string_view bytes, const fs::path& source, std::string_view member) {
  try {
    return cover_png_from_bytes(bytes, PREVIEW_LIMITS, imaging::Orientation::as_stored);
  } catch (const imaging::ImageTooLarge& e) {
    throw TemplateRejection(fmt::format("“{}”中的预览图 {} 过大：{}模板封面最多 {} 像素（4096×4096）。",
                                        text::sanitize_utf8(source.filename().string()), member, e.message(),
                                        MAX_PREVIEW_PIXELS));
  }
}

// Writes `bytes` completely under a temporary name in `folder`; the caller
// puts it in place.
void stage(WorkFile& file, std::string_view bytes) {
  file.create();
  file.write(bytes);
  file.finish();
}

// A lazily made cover goes through a temporary name too, so a listing that is
// cut short never leaves a partial cover that later listings would keep.
void make_cover(const fs::path& folder, const std::string& digest, std::string_view png) {
  WorkFile file(folder, digest + ".preview.", ".tmp");
  stage(file, png);
  file.install(cover_path(folder, digest));
}

struct Listing {
  std::vector<ojson> items;
  bool unreadable = false;  // a list file stands there but gives no list
};

Listing read_listing(const fs::path& root, bool make_covers) {
  Listing out;
  const fs::path folder = resolved_path_or_absolute(root);
  const fs::path list = folder / PERSONAL_LIST;
  if (!exists_no_follow(list)) return out;
  std::optional<std::string> bytes = read_file_bytes(list);
  std::optional<ojson> parsed;
  if (bytes) {
    std::string_view text = *bytes;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    parsed = parse_json(text);
  }
  if (!parsed || !parsed->is_array()) {
    out.unreadable = true;
    return out;
  }
  for (ojson& element : *parsed) {
    if (!element.is_object()) continue;
    const auto local = element.find("local_path");
    const auto digest_value = element.find("sha256");
    if (local == element.end() || !local->is_string() || local->get<std::string>().empty()) continue;
    if (digest_value == element.end() || !digest_value->is_string()) continue;
    const std::string digest = digest_value->get<std::string>();
    // The digest names the cover file: only a real digest may.
    if (!is_sha256_text(digest)) continue;
    const fs::path package = resolved_path_or_absolute(fs::u8path(local->get<std::string>()));
    std::error_code ec;
    if (package.parent_path() != folder || !fs::is_regular_file(package, ec)) continue;

    const fs::path cover = cover_path(folder, digest);
    if (make_covers && !exists_no_follow(cover) && element.value("personal_format", ojson()) == "encrypted") {
      // A package whose cover cannot be made is still listed, without one.
      try {
        make_cover(folder, digest,
                   cover_png_from_bytes(read_ready(package).preview, PREVIEW_LIMITS, imaging::Orientation::as_stored));
      } catch (const std::exception&) {
      }
    }
    const std::string cover_text = cover.string();
    if (is_plain_file(cover)) {
      element["local_image"] = cover_text;
    } else if (const auto stored = element.find("local_image"); stored != element.end() && *stored != cover_text) {
      // Only the folder's own cover path is ever handed on as a picture.
      *stored = "";
    }
    out.items.push_back(std::move(element));
  }
  return out;
}

const ojson& item_text(const ojson& item, const char* key) {
  if (!item.is_object()) throw FieldTypeError("模板记录不是JSON对象");
  const auto it = item.find(key);
  if (it == item.end()) throw MissingFieldError(fmt::format("模板记录缺少字段：{}", key));
  if (!it->is_string()) throw FieldTypeError(fmt::format("模板记录的{}不是文本", key));
  return *it;
}

std::string read_whole_file(const fs::path& path) {
  std::string bytes;
  read_in_pieces(path, [&](std::string_view piece) { bytes.append(piece); });
  return bytes;
}

// Files put in place one after another; when a later one fails, those before
// it are taken back, so the folder is as it was. A file that a placement
// replaces is kept under a hard link until the whole publication stands.
class Publication {
 public:
  explicit Publication(const fs::path& folder) : folder_(folder) {}
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;
  ~Publication() {
    if (!done_)
      for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
    for (const fs::path& backup : backups_) ::unlink(backup.c_str());
  }

  void place(WorkFile& staged, const fs::path& target) {
    std::optional<fs::path> backup;
    if (exists_no_follow(target)) {
      backup = folder_ / (".import_" + random_uuid_hex());
      if (::link(target.c_str(), backup->c_str()) != 0) throw_file_error("无法替换模板文件", errno);
      backups_.push_back(*backup);
    }
    staged.install(target);
    undo_.push_back([target, backup] {
      if (backup)
        ::rename(backup->c_str(), target.c_str());
      else
        ::unlink(target.c_str());
    });
  }

  void set_aside(const fs::path& list) {
    const fs::path moved = move_aside_bad_file(list);
    undo_.push_back([moved, list] {
      try {
        platform::rename_no_replace(moved, list);
      } catch (const std::exception&) {
      }
    });
  }

  void finish() {
    done_ = true;
    platform::sync_folder(folder_);
  }

 private:
  fs::path folder_;
  std::vector<std::function<void()>> undo_;
  std::vector<fs::path> backups_;
  bool done_ = false;
};

// The picked file's name without its last extension, as text.
std::string title_of(const fs::path& source) {
  return text::sanitize_utf8(source.filename().stem().string());
}

bool is_template_package(const fs::path& file) {
  try {
    const zip::Archive archive(file, MAX_PAGE_ARCHIVE_ENTRIES);
    return !archive.find_all(MANIFEST_MEMBER).empty() && !archive.find_all(PAYLOAD_MEMBER).empty();
  } catch (const zip::ArchiveLimitError&) {
    return false;  // far more members than a package has: judged as a page archive
  }
}

struct Preview {
  std::string member;
  std::string bytes;
};

// The first preview picture a page archive carries, or nothing.
Preview page_preview(const fs::path& file) {
  const zip::Archive archive(file, MAX_PAGE_ARCHIVE_ENTRIES);
  for (const char* name : PAGE_PREVIEW_NAMES) {
    const zip::Entry* entry = archive.find_unique(name);
    if (entry && entry->declared_size <= MAX_PREVIEW_BYTES) return {name, archive.read(*entry, MAX_PREVIEW_BYTES)};
  }
  return {};
}

}  // namespace

fs::path local_root(const fs::path& base, std::string_view machine) {
  const fs::path templates = non_system_path(base);
  Sha256Stream identity;
  identity.update(text::upper(machine));
  const std::string name = identity.hex_digest().substr(0, 24);
  const fs::path folder = templates / fs::u8path(PERSONAL_FOLDER) / name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw_file_error("无法创建个人模板目录", ec);
  if (!fs::is_directory(folder, ec)) throw_file_error("无法创建个人模板目录", ENOTDIR);
  return folder;
}

std::vector<ojson> load_items(const fs::path& root) { return read_listing(root, true).items; }

std::pair<int, int> cover_size(int width, int height) {
  const int longer = std::max(width, height);
  auto side = [&](int length) {
    if (length == longer) return COVER_SIDE;
    return static_cast<int>(std::max<long long>(1, round_half_even_int(static_cast<double>(length) * COVER_SIDE / longer)));
  };
  return {side(width), side(height)};
}

std::string set_cover(const ojson& item, const fs::path& source) {
  const fs::path package = fs::u8path(item_text(item, "local_path").get<std::string>());
  const std::string digest = item_text(item, "sha256").get<std::string>();
  if (!is_sha256_text(digest)) throw TemplateRejection(MSG_ITEM_INCOMPLETE);
  const fs::path folder = package.parent_path();
  const std::string picture = read_whole_file(source);
  std::string png;
  try {
    png = cover_png_from_bytes(picture, COVER_LIMITS, imaging::Orientation::upright);
  } catch (const imaging::ImageTooLarge&) {
    throw TemplateRejection(MSG_COVER_TOO_LARGE);
  }
  make_cover(folder, digest, png);
  return resolved_path(cover_path(folder, digest)).string();
}

ojson import_package(const fs::path& source, const fs::path& root, const ImportStepHook& before_step) {
  auto step = [&](ImportStep s) {
    if (before_step) before_step(s);
  };
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) throw_file_error(fmt::format("无法读取文件 {}", source.string()), errno);
  if (static_cast<std::uint64_t>(st.st_size) > MAX_BYTES) throw TemplateRejection(MSG_ARCHIVE_TOO_LARGE);
  const fs::path folder = resolved_path_or_absolute(root);

  // The copy: every later step reads it, never the picked file, and the
  // digest is taken while it is written.
  step(ImportStep::copy);
  WorkFile copy(folder, ".import_");
  const CopiedBytes copied = copy_into(copy, source, MAX_BYTES, MSG_ARCHIVE_TOO_LARGE);
  const std::string& digest = copied.sha256;

  ojson item;
  Preview preview;
  if (is_template_package(copy.path())) {
    ReadyPackage package = read_ready(copy.path());
    if (payload_sha256(copy.path()) != package.manifest.at("payload_sha256").get<std::string>())
      throw TemplateRejection(MSG_PAYLOAD_MISMATCH);
    item = std::move(package.manifest);
    item["personal_format"] = "encrypted";
    preview = {PREVIEW_MEMBER, std::move(package.preview)};
  } else {
    inspect_zip_file(copy.path());
    item = ojson{{"id", "private_" + digest.substr(0, 24)}, {"version", 1}, {"personal_format", "html_zip"}};
    preview = page_preview(copy.path());
  }
  const fs::path target = folder / (digest + PACKAGE_EXTENSION);
  const fs::path cover = cover_path(folder, digest);

  std::optional<WorkFile> new_cover;
  if (!preview.bytes.empty()) {
    const std::string png = preview_cover_png(preview.bytes, source, preview.member);
    step(ImportStep::cover);
    new_cover.emplace(folder, ".import_");
    stage(*new_cover, png);
  }

  item["title"] = title_of(source);
  item["product"] = GROUP;
  item["group"] = GROUP;
  item["sha256"] = digest;
  item["size"] = copied.size;
  item["personal"] = true;
  item["local_path"] = target.string();
  item["preview"] = "";
  item["local_image"] = new_cover || is_plain_file(cover) ? cover.string() : std::string();

  Listing listing = read_listing(folder, false);
  ojson list = ojson::array();
  for (ojson& kept : listing.items)
    if (kept.value("sha256", ojson()) != digest) list.push_back(std::move(kept));
  list.push_back(item);
  JsonStyle style;
  style.ensure_ascii = false;
  step(ImportStep::list);
  WorkFile new_list(folder, "catalog_", ".tmp");
  stage(new_list, dumps(list, style));

  Publication publication(folder);
  step(ImportStep::place_package);
  publication.place(copy, target);
  if (new_cover) {
    step(ImportStep::place_cover);
    publication.place(*new_cover, cover);
  }
  const fs::path state = folder / PERSONAL_LIST;
  if (listing.unreadable) {
    step(ImportStep::set_aside);
    publication.set_aside(state);
  }
  step(ImportStep::place_list);
  publication.place(new_list, state);
  publication.finish();
  return item;
}

}  // namespace kestrune::mockups
