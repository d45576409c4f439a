#pragma once
// Personal templates: the mockup templates a user imports from files on one
// computer, kept in a folder of that machine inside the template folder and
// never sent anywhere. The folder holds each imported file as
// "<sha256>.xwtemplate", its cover as "<sha256>.preview.png" and the list
// "catalog.json": one JSON array of items on one line (", " and ": ", non-ASCII
// kept), always replaced whole by the rename of a complete "catalog_<uuid>.tmp".
//
// An import is all-or-nothing: the package copy, the cover and the new list
// are complete under temporary names before any of them is put in place, and a
// failure at any point leaves the folder and its list as they were.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "mockup_core/mockup_package.h"

namespace kestrune::mockups {

// The group and product label of every personal template.
inline constexpr const char* GROUP = "我的定制模板";
inline constexpr const char* PERSONAL_FOLDER = "个人定制模板";
inline constexpr const char* PERSONAL_LIST = "catalog.json";

inline constexpr long long MAX_COVER_PIXELS = 80'000'000;
inline constexpr int COVER_SIDE = 1000;
// A page archive's cover comes from the first of these members not larger
// than MAX_PREVIEW_BYTES.
inline constexpr const char* PAGE_PREVIEW_NAMES[] = {"preview.jpg",   "preview.png", "thumbnail.jpg",
                                                     "thumbnail.png", "cover.jpg",   "cover.png"};

inline constexpr const char* MSG_COVER_TOO_LARGE = "封面图片过大";
inline constexpr const char* MSG_PAYLOAD_MISMATCH = "模板内容校验失败";

// The machine's personal folder: the template folder (through non_system_path),
// "个人定制模板", then the first 24 hexadecimal digits of the SHA-256 of the
// upper-cased identifier. Created with its parents.
fs::path local_root(const fs::path& base, std::string_view machine);

// The items of the folder's list that are still usable, in file order: each an
// object whose `local_path` is text naming a regular file directly in `root`
// and whose `sha256` is a digest; any other element is left out alone. A
// leading byte-order mark is accepted; a list that is missing or does not
// parse gives nothing. `local_image` is the cover's path whenever the cover
// exists; a stored one is kept only when it is that path. A template package
// without a cover gets one from its preview (at most MAX_PREVIEW_PIXELS); one
// whose cover cannot be made is listed without a cover. Never throws for the folder's content.
std::vector<ojson> load_items(const fs::path& root);

// Makes the item's cover from a picture file: at most MAX_COVER_PIXELS by its
// header (MSG_COVER_TOO_LARGE before any pixel is decoded), turned upright by
// its EXIF orientation, 8-bit RGB (alpha dropped), fitted into 1000 × 1000,
// written as PNG under a temporary name and renamed over the cover. Returns
// the cover's resolved path. The old cover stays on any failure.
std::string set_cover(const ojson& item, const fs::path& source);

// The size a picture of `width` × `height` is fitted to: its longer side
// becomes COVER_SIDE, the shorter keeps the proportion (half to even, at least 1).
std::pair<int, int> cover_size(int width, int height);

// The points at which an import writes, in order; a test's hook may fail there.
enum class ImportStep { copy, cover, list, place_package, place_cover, set_aside, place_list };
using ImportStepHook = std::function<void(ImportStep)>;

// Keeps the file at `source` as a personal template of the folder `root` and
// lists it last in "catalog.json" (an earlier item of the same digest leaves
// the list). A template package (members "manifest.json" and
// "template.xwtemplate") must pass read_ready and its payload digest; any other
// ZIP must pass inspect_zip and may bring a preview picture as its cover. A
// preview larger than MAX_PREVIEW_PIXELS refuses the import (a rejection naming
// the picked file, the member and the declared size) before a pixel is decoded. A
// list that exists but cannot be read is moved aside ("<name>.bad-<time>")
// before the new one replaces it. Returns the new item.
ojson import_package(const fs::path& source, const fs::path& root, const ImportStepHook& before_step = {});

}  // namespace kestrune::mockups
