/*
 * Decides what a click on a template starts, checks a package against its digest and words the
 * download progress; the functions share no state.
 */
#include "mockups/template_opening.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "mockup_core/mockup_package.h"
#include "mockups/browser_rules.h"

namespace kestrune::mockups {

bool record_flag(const ojson& record, std::string_view key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

OpenStep open_step(const ojson& item) {
  // "personal" is tested first, so a record with both flags set still opens its local file.
  if (record_flag(item, "personal")) return OpenStep::launch_local;
  if (record_flag(item, "pending")) return OpenStep::pending_page;
  return OpenStep::check_package;
}

bool package_valid(const std::filesystem::path& file, std::string_view digest) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return false;
  try {
    // The file can vanish or become unreadable after the test above, so a FileError here also
    // means not valid.
    return sha256(file) == digest;
  } catch (const FileError&) {
    return false;
  }
}

std::string download_progress_text(std::uint64_t done, std::uint64_t total) {
  total = std::max<std::uint64_t>(total, 1);
  // Exact arithmetic: 100 x 629145600 bytes stays far inside 64 bits.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(done) * 100;
  std::uint64_t percent = static_cast<std::uint64_t>(scaled / total);
  const unsigned __int128 twice_rest = (scaled % total) * 2;
  // 1 of 8 is 12.5 and stays at the even 12; 3 of 8 is 37.5 and goes up to 38.
  if (twice_rest > total || (twice_rest == total && percent % 2 == 1)) ++percent;
  return fmt::format("正在下载模板 {}%", percent);
}

}  // namespace kestrune::mockups
