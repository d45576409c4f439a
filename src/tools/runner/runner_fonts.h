#pragma once
// The font file the centre phrase of a table-runner design is drawn with: a
// style word picks one of four classes, each an ordered list of font files
// probed by absolute path, with two general fallbacks behind every list.
// Nothing is looked up by family name and nothing is cached: every call
// probes the files afresh.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::tools::table_runner {

inline constexpr std::string_view URW_BOOKMAN_DEMI = "/usr/share/fonts/opentype/urw-base35/URWBookman-Demi.otf";

inline constexpr std::array<std::string_view, 6> SCRIPT_FONTS = {
    "C:\\Windows\\Fonts\\segoescb.ttf", "C:\\Windows\\Fonts\\BRUSHSCI.TTF", "C:\\Windows\\Fonts\\FREESCPT.TTF",
    "C:\\Windows\\Fonts\\georgiab.ttf", "C:\\Windows\\Fonts\\GARA.TTF",     "C:\\Windows\\Fonts\\timesbd.ttf"};
inline constexpr std::array<std::string_view, 6> SERIF_FONTS = {
    "C:\\Windows\\Fonts\\georgiab.ttf", "C:\\Windows\\Fonts\\GARA.TTF",    "C:\\Windows\\Fonts\\timesbd.ttf",
    "C:\\Windows\\Fonts\\impact.ttf",   "C:\\Windows\\Fonts\\ARLRDBD.TTF", "C:\\Windows\\Fonts\\arialbd.ttf"};
inline constexpr std::array<std::string_view, 5> PLAYFUL_FONTS = {
    "C:\\Windows\\Fonts\\comicbd.ttf", "C:\\Windows\\Fonts\\seguisb.ttf", "C:\\Windows\\Fonts\\impact.ttf",
    "C:\\Windows\\Fonts\\ARLRDBD.TTF", "C:\\Windows\\Fonts\\arialbd.ttf"};
inline constexpr std::array<std::string_view, 6> BOLD_FONTS = {
    "C:\\Windows\\Fonts\\impact.ttf",   "C:\\Windows\\Fonts\\ARLRDBD.TTF", "C:\\Windows\\Fonts\\arialbd.ttf",
    "C:\\Windows\\Fonts\\georgiab.ttf", "C:\\Windows\\Fonts\\GARA.TTF",    "C:\\Windows\\Fonts\\timesbd.ttf"};
// The general fallbacks, in probing order.
inline constexpr std::array<std::string_view, 4> FALLBACK_FONTS = {
    "C:\\Windows\\Fonts\\georgiab.ttf", "C:\\Windows\\Fonts\\arialbd.ttf", "C:\\Windows\\Fonts\\seguisb.ttf",
    URW_BOOKMAN_DEMI};

// Where font paths are probed: each path as written in the lists, under
// `root` ("C:\Windows\Fonts\x.ttf" as root/C/Windows/Fonts/x.ttf, an absolute
// path below root). The machine's own files with root "/".
struct FontFiles {
  std::filesystem::path root = "/";
  // Whether the path names an existing regular file (links followed).
  bool exists(std::string_view font) const;
  // The file a listed path stands for under root.
  std::filesystem::path file(std::string_view font) const;
};

// The first existing general fallback, else nullopt.
std::optional<std::string> font_path(const FontFiles& files = {});

// The font for a phrase's style word (empty means "auto") and role: the
// class's candidates, then font_path, then URW Bookman Demi; the path
// exactly as the lists write it, or nullopt when none exists.
std::optional<std::string> runner_font(std::string_view style, std::string_view role = "main",
                                       const FontFiles& files = {});

}  // namespace kestrune::tools::table_runner
