/*
 * Finds the first font path, in list order, whose file exists under a given root. runner_font
 * picks a candidate list by role and style word and falls back to the general list when it yields
 * nothing; the probing goes through FontFiles, which maps a listed path below the root. Results
 * are the paths as listed, so a caller with another root must map them through FontFiles::file
 * before opening them.
 */
#include "tools/runner/runner_fonts.h"

#include <algorithm>
#include <system_error>

#include "core/text.h"

namespace kestrune::tools::table_runner {

namespace fs = std::filesystem;

namespace {

template <std::size_t N>
bool among(const std::string& key, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), key) != words.end();
}

constexpr std::array<std::string_view, 5> SCRIPT_WORDS = {"script", "calligraphy", "handwritten", "elegant", "rustic"};
constexpr std::array<std::string_view, 4> SERIF_WORDS = {"serif", "vintage", "classic", "western"};
constexpr std::array<std::string_view, 3> PLAYFUL_WORDS = {"playful", "cute", "kids"};

template <std::size_t N>
std::optional<std::string> first_existing(const std::array<std::string_view, N>& fonts, const FontFiles& files) {
  for (std::string_view font : fonts)
    if (files.exists(font)) return std::string(font);
  return std::nullopt;
}

}  // namespace

fs::path FontFiles::file(std::string_view font) const {
  std::string relative(font);
  // Separators are unified first so that the later steps see one form. Leading slashes must go
  // because joining an absolute path onto `root` would discard `root`.
  std::replace(relative.begin(), relative.end(), '\\', '/');
  // A drive letter becomes a folder of that letter.
  if (relative.size() >= 2 && relative[1] == ':') relative.erase(1, 1);
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  return root / fs::u8path(relative);
}

bool FontFiles::exists(std::string_view font) const {
  // With an error code, an unreadable folder counts as a missing font instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(file(font), ec);
}

std::optional<std::string> font_path(const FontFiles& files) { return first_existing(FALLBACK_FONTS, files); }

std::optional<std::string> runner_font(std::string_view style, std::string_view role, const FontFiles& files) {
  const std::string key = text::lower(style.empty() ? std::string_view("auto") : style);
  std::optional<std::string> found;
  // The accent role outranks the style word. "auto", "modern" and unknown words end in the bold
  // list.
  if (role == "accent" || among(key, SCRIPT_WORDS)) {
    found = first_existing(SCRIPT_FONTS, files);
  } else if (among(key, SERIF_WORDS)) {
    found = first_existing(SERIF_FONTS, files);
  } else if (among(key, PLAYFUL_WORDS)) {
    found = first_existing(PLAYFUL_FONTS, files);
  } else {
    found = first_existing(BOLD_FONTS, files);
  }
  if (found) return found;
  if ((found = font_path(files))) return found;
  if (files.exists(URW_BOOKMAN_DEMI)) return std::string(URW_BOOKMAN_DEMI);
  return std::nullopt;
}

}  // namespace kestrune::tools::table_runner
