/*
 * Turns a ratio name and level into a preset's pixel size, and a pixel size back into the pair by
 * searching the same table. Neither direction reports a miss: both fall back to the default ratio
 * and level.
 */
#include "generation/sizes/size_model.h"

#include "core/text.h"

namespace kestrune {

std::string selected_image_pixel_size(std::string_view ratio_name, std::string_view level) {
  const ImageSizePreset* preset = find_image_size_preset(ratio_name);
  if (preset == nullptr) preset = find_image_size_preset(DEFAULT_RATIO_NAME);
  const std::string* size = preset->size_at(level);
  if (size == nullptr) size = preset->size_at(DEFAULT_SIZE_LEVEL);
  return *size;
}

SizeSelection infer_image_size_selection(std::string_view pixel_size) {
  const std::string wanted = text::replace_all(text::lower(text::strip(pixel_size)), "×", "x");
  for (const auto& preset : image_size_presets()) {
    for (std::size_t i = 0; i < IMAGE_SIZE_LEVELS.size(); ++i) {
      // The first match in table order wins, should two presets share a size.
      if (text::lower(preset.sizes[i]) == wanted) {
        return {std::string(preset.ratio_name), std::string(IMAGE_SIZE_LEVELS[i])};
      }
    }
  }
  return {std::string(DEFAULT_RATIO_NAME), std::string(DEFAULT_SIZE_LEVEL)};
}

}  // namespace kestrune
