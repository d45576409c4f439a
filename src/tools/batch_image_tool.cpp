/*
 * Construction only forwards the frame path and a fixed text to page_.
 */
#include "tools/batch_image_tool.h"

#include "tools/placeholder_texts.h"

namespace kestrune::tools {

BatchImageTool::BatchImageTool(ui::Tk& tk, const std::string& path) : page_(tk, path, BATCH_IMAGE_TOOL_PLACEHOLDER) {}

}  // namespace kestrune::tools
