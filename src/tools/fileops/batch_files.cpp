/*
 * Turns a source folder and raw form text into the inputs a batch runs on: sorted items, parsed
 * settings, output folders and free names. Listing compares paths only after resolving them, so
 * two spellings of one folder count as the same, and the natural sort replaces the unspecified
 * order of directory iteration. Resize settings pass through three steps: parsing refuses text
 * that is no number, the range test judges the values, and the target computation turns them into
 * pixels for one picture. Nothing here writes to disk; the functions only read folder entries and
 * return values.
 */
#include "tools/fileops/batch_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <system_error>

#include "core/natural_order.h"
#include "core/text.h"
#include "tools/batch_page/batch_tables.h"
#include "tools/fileops/fileops_errors.h"

namespace kestrune::tools {

// "a.tar.gz" gives ".gz", while "a." and ".png" both give an empty string.
std::string name_suffix(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot));
}

// Keys are built once per item instead of in every comparison. The item can be moved in the same
// call that computes its key, because the move happens inside emplace_back, after the key exists.
void sort_natural(std::vector<fs::path>& items) {
  std::vector<std::pair<NaturalKey, fs::path>> keyed;
  keyed.reserve(items.size());
  for (auto& item : items) keyed.emplace_back(natural_key(item.filename().string(), NaturalCase::fold), std::move(item));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) items[i] = std::move(keyed[i].second);
}

namespace {

// Works for paths that do not exist yet, such as an output folder still to be created:
// weakly_canonical resolves links in the existing part and normalises the rest. If the file system
// reports an error, the path is only tidied lexically, so callers get a result rather than a file
// system error.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path out = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : out;
}

bool is_image_file(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_regular_file(ec)) return false;  // follows links to files
  const std::string suffix = text::lower(name_suffix(entry.path().filename().string()));
  return std::find(batch_page::SUPPORTED.begin(), batch_page::SUPPORTED.end(), suffix) !=
         batch_page::SUPPORTED.end();
}

bool made_by_grouping(const std::string& name) {
  return text::starts_with(name, "图片分组_") || text::starts_with(name, "文件夹分组_");
}

}  // namespace

// Compares whole components rather than characters, so /a/bc is not inside /a/b. A folder counts
// as inside itself.
bool lies_inside(const fs::path& file, const fs::path& folder) {
  const fs::path f = resolved(file), d = resolved(folder);
  auto fi = f.begin(), di = d.begin();
  for (; di != d.end(); ++di, ++fi) {
    if (di->empty() && std::next(di) == d.end()) break;  // a trailing separator
    if (fi == f.end() || *fi != *di) return false;
  }
  return true;
}

std::vector<fs::path> list_batch_items(BatchListing listing, const fs::path& source, const fs::path& output) {
  std::vector<fs::path> items;
  if (listing == BatchListing::folders_here) {
    for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
      std::error_code ec;
      // The link test is needed because is_directory follows links and would accept a link to a
      // folder.
      if (entry.is_symlink(ec) || !entry.is_directory(ec)) continue;
      if (made_by_grouping(entry.path().filename().string())) continue;
      items.push_back(source / entry.path().filename());
    }
    sort_natural(items);
    return items;
  }
  // When both are one folder, every direct image lies inside the output, so the exclusion in keep
  // must be switched off or nothing would be listed.
  const bool same = resolved(output) == resolved(source);
  const fs::path output_resolved = resolved(output);
  auto keep = [&](const fs::directory_entry& entry) {
    return is_image_file(entry) && (same || !lies_inside(entry.path(), output_resolved));
  };
  if (listing == BatchListing::images_at_any_depth) {
    std::error_code ec;
    fs::recursive_directory_iterator walk(source, fs::directory_options::skip_permission_denied, ec);
    if (ec) throw fs::filesystem_error("无法读取文件夹", source, ec);
    for (auto it = walk; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) {
        ec.clear();
        continue;
      }
      if (keep(*it)) items.push_back(source / fs::relative(it->path(), source, ec).lexically_normal());
      // Only the relative call above can have set ec here, so an item was just pushed and back()
      // exists. The failed call returned an empty path, so the walk's own path takes its place.
      if (ec) {
        items.back() = it->path();
        ec.clear();
      }
    }
  } else {
    for (const fs::directory_entry& entry : fs::directory_iterator(source))
      if (keep(entry)) items.push_back(source / entry.path().filename());
  }
  sort_natural(items);
  return items;
}

std::string_view empty_listing_text(BatchListing listing) {
  if (listing == BatchListing::folders_here) return "当前目录中没有可归类的文件夹。";
  return "文件夹内没有支持的图片。";
}

fs::path circle_output(const fs::path& source, const fs::path& output) {
  if (resolved(output) == resolved(source)) return source / fs::u8path(CIRCLE_OUTPUT_FOLDER);
  return output;
}

std::string runner_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
  // tm_year counts from 1900 and tm_mon from 0. The remainder is negative for times before the
  // epoch; adding a million and reducing again keeps the last field within six digits, so -1
  // becomes 999999.
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}_{:06}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec, (micros + 1'000'000) % 1'000'000);
}

fs::path runner_task_folder(const fs::path& output, std::string_view stamp) {
  // A trailing separator names the same folder.
  const fs::path folder = output.filename().empty() && output.has_relative_path() ? output.parent_path() : output;
  // With stamp B, out/桌旗任务_A leads to out/桌旗任务_B, so repeated runs do not nest task folders.
  const bool task_folder = text::starts_with(folder.filename().string(), RUNNER_TASK_PREFIX);
  const fs::path base = task_folder ? folder.parent_path() : folder;
  return base / fs::u8path(std::string(RUNNER_TASK_PREFIX) + std::string(stamp));
}

std::optional<long long> parse_whole_number(std::string_view text) { return text::parse_int(text); }

std::optional<double> parse_decimal(std::string_view text) {
  std::optional<double> value = text::parse_float(text);
  // NaN is refused at parsing; limits on the value are left to the caller.
  if (value && std::isnan(*value)) return std::nullopt;
  return value;
}

std::optional<long long> group_count_setting(std::string_view text) {
  const std::optional<long long> count = parse_whole_number(text);
  if (!count || *count < 1) return std::nullopt;
  return count;
}

// Only the fields of the chosen mode are parsed, so stray text in the percent entry does not
// refuse a fixed size. An empty side passes as 0 and is turned down later by
// resize_settings_valid.
std::optional<ResizeSettings> read_resize_settings(std::string_view mode, std::string_view width,
                                                   std::string_view height, std::string_view percent, bool ratio) {
  ResizeSettings settings;
  settings.mode = std::string(mode);
  settings.ratio = ratio;
  if (mode == "指定宽高") {
    const auto w = text::strip(width).empty() ? std::optional<long long>(0) : parse_whole_number(width);
    const auto h = text::strip(height).empty() ? std::optional<long long>(0) : parse_whole_number(height);
    if (!w || !h) return std::nullopt;
    settings.width = *w;
    settings.height = *h;
  }
  if (mode == "按百分比") {
    const auto p = text::strip(percent).empty() ? std::optional<double>(100) : parse_decimal(percent);
    if (!p) return std::nullopt;
    settings.percent = *p;
  }
  return settings;
}

bool resize_settings_valid(const ResizeSettings& settings) {
  if (settings.mode == "按百分比") return settings.percent > 0 && settings.percent <= 10000;
  return settings.width >= 1 && settings.height >= 1;
}

namespace {

// The floor of 1 keeps strong reductions from producing an empty side: 0.1 rounds to 0 and becomes
// 1, while 2.5 becomes 2 and 3.5 becomes 4.
int rounded_side(double value) {
  // nearbyint rounds half to even in the default rounding mode.
  return static_cast<int>(std::max(1.0, std::nearbyint(value)));
}

}  // namespace

PixelSize resize_target(const ResizeSettings& settings, int width, int height) {
  if (settings.mode == "按百分比") {
    const double scale = settings.percent / 100.0;
    return {rounded_side(width * scale), rounded_side(height * scale)};
  }
  if (settings.width <= 0 || settings.height <= 0) throw ValueError("宽高必须大于0");
  if (!settings.ratio) return {static_cast<int>(settings.width), static_cast<int>(settings.height)};
  // The smaller factor keeps both sides within the requested box. For 4000 x 3000 into 800 x 800
  // the factors are 0.2 and about 0.267, so the result is 800 x 600. A factor above 1 enlarges the
  // picture.
  const double scale = std::min(static_cast<double>(settings.width) / width, static_cast<double>(settings.height) / height);
  return {rounded_side(width * scale), rounded_side(height * scale)};
}

int runner_concurrency(long long value) {
  if (value == 0) return 20;
  // Clamped before narrowing, so a huge long long cannot wrap in the cast: 50 gives 20 and -3
  // gives 1.
  return static_cast<int>(std::clamp<long long>(value, 1, 20));
}

fs::path unique_target(const fs::path& target) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as taken. The name is
  // only looked up, not reserved.
  if (!fs::exists(fs::symlink_status(target, ec))) return target;
  // Only the last extension is split off, so a taken "a.tar.gz" leads to "a.tar_2.gz".
  const std::string stem = target.stem().string(), suffix = target.extension().string();
  for (long long number = 2;; ++number) {
    const fs::path candidate = target.parent_path() / fs::u8path(fmt::format("{}_{}{}", stem, number, suffix));
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

}  // namespace kestrune::tools
