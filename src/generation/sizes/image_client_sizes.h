#pragma once
// Request sizes as each provider kind accepts them, from the shapes users type:
// an exact pixel size ("1536x1024", "1536 × 1024"), a ratio ("3:2", "3 / 2"),
// the word "auto". Every size result is "<w>x<h>" in ASCII digits; digits in
// the input may be any Unicode decimal digits. Ties round to the even
// neighbour. Pure functions; the size operations never fail and fall back to
// "1024x1024" for anything that is not a size or a ratio.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune {

// The exact size as typed (each side at least 1, no step, no limit), or a ratio
// with 1024 on its short side ("16:9" gives "1820x1024"); "auto", empty and
// anything else give "1024x1024".
std::string normalize_openai_image_size(std::optional<std::string_view> size_text);

// The size scaled into the gpt-image-2 interface's limits, keeping the aspect
// ratio: longest edge 3840, at most 8294400 pixels, small sizes enlarged
// towards 655360 pixels, both edges multiples of 16.
std::string normalize_openai_official_size(std::optional<std::string_view> size_text);

// The size fitted, never enlarged, into the pixel budget and longest edge of
// the model's fixed level (a model ending in "-4k" or "-2k", else "1K"; a
// "gpt-image-2.6" model takes the level of the size itself), edges floored to
// multiples of 16. The model text is lower-cased, not trimmed.
std::string normalize_gpt_image_fixed_size(std::optional<std::string_view> size_text,
                                           std::optional<std::string_view> model);

// The documented ROZuza canvas of the level (any letter case; "1K" for a level
// it does not know) whose nominal ratio is nearest to the requested one; the
// earlier table entry wins a tie.
std::string normalize_rozuza_size(std::optional<std::string_view> size_text, std::string_view level);

// Width times height of a size text ("x", "X" or "×", blanks around the parts);
// nullopt when the text is not a size. Saturates at the largest long long.
std::optional<long long> parse_size_pixels(std::string_view size_text);

// The provider's format name and the file extension of an output format
// choice (trimmed, lower-cased): jpg gives ("jpeg", "jpg"); jpeg, png and webp
// name themselves; anything else is passed through as both.
std::pair<std::string, std::string> ui_format_to_api_and_ext(std::string_view fmt);

}  // namespace kestrune
