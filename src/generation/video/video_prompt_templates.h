#pragma once
// The video prompt frameworks and the languages a video's spoken lines may be
// written in: two constant tables, never changed at run time.
//
// A framework is not sent to a video provider. With the framework option of a
// video run on, the built-in chat model reads the chosen framework's whole
// text with the product's photos and the run's parameters and writes the final
// prompt from it (video_prompt_writer.h). The video page offers the names and
// labels in table order; the first framework and "English" are the defaults.
//
// The framework texts live in video_prompt_templates.cpp and nowhere else, so
// that an edit of the content touches no code.
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "core/text_map.h"

namespace kestrune {

// Framework name to framework text, in the chooser's order. Each text holds
// three lines: "适用品类：…", "成片风格：…" and "完整提示词模板：…".
extern const std::array<TextPair, 23> VIDEO_PROMPT_TEMPLATES;

// Display label of a language (its own name) to the English name that goes
// into the chat model's instructions, in the chooser's order.
inline constexpr std::array<TextPair, 10> VIDEO_LANGUAGES = {{
    {"English", "English"},
    {"简体中文", "Simplified Chinese"},
    {"Español", "Spanish"},
    {"हिन्दी", "Hindi"},
    {"العربية", "Arabic"},
    {"Português", "Portuguese"},
    {"Français", "French"},
    {"বাংলা", "Bengali"},
    {"Русский", "Russian"},
    {"Bahasa Indonesia", "Indonesian"},
}};

// The label a video takes when none is chosen, and the language of a label
// the table does not know.
inline constexpr std::string_view DEFAULT_VIDEO_LANGUAGE = "English";

// The framework names in table order: the chooser's values.
inline std::vector<std::string_view> video_prompt_template_names() {
  std::vector<std::string_view> names;
  names.reserve(VIDEO_PROMPT_TEMPLATES.size());
  for (const auto& [name, text] : VIDEO_PROMPT_TEMPLATES) names.push_back(name);
  return names;
}

// The default framework: the first of the table.
inline std::string_view default_video_prompt_template() { return VIDEO_PROMPT_TEMPLATES.front().first; }

// The text of the framework named exactly `name`; none for a name the table
// does not hold.
inline std::optional<std::string_view> video_prompt_template_text(std::string_view name) {
  return find_text_pair(VIDEO_PROMPT_TEMPLATES, name);
}

// The English name of the language labelled `label`; "English" for a label
// the table does not hold.
inline std::string_view video_language_name(std::string_view label) {
  return find_text_pair(VIDEO_LANGUAGES, label).value_or(DEFAULT_VIDEO_LANGUAGE);
}

// Frameworks 22 and 23 tell their story without a spoken word.
inline bool is_wordless_video_template(std::string_view name) {
  return name.starts_with("模板二十二") || name.starts_with("模板二十三");
}

}  // namespace kestrune
