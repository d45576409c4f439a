#pragma once
// Template pages small enough to read whole in a test, and the synthetic pages
// of tests/mockup_core/pages.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/test_support.h"

namespace kestrune::mockups::fixtures::pages {

inline const std::string kResult =
    "const row=groupRows.get(m.folder),record={path:m.path,folder:m.folder,sceneId:m.sceneId,sequence:m.sequence,"
    "blob:m.blob};results.push(record);";
inline const std::string kDirect = "const direct=$('mode').value==='folder';";
inline const std::string kOutputButton = "$('pickOutput').disabled=busy||$('mode').value!=='folder';";
inline const std::string kDone = "else if(m.type==='done'){setStatus(";
inline const std::string kWording = "'，可批量导出 ZIP 或文件夹'";

// The smallest page of the family: every anchor once.
inline const std::string kPage = "<!doctype html>\n<html lang=\"zh-CN\">\n<head><title>T</title></head>\n<body>\n<script>\n"
                          "$('packName').textContent=pack.title;\n"
                          "function start(){" + kDirect + kOutputButton + "}\n"
                          "worker.onmessage=e=>{const m=e.data;\n"
                          "if(m.type==='result'){" + kResult + "}\n" +
                          kDone + "'完成'+" + kWording + ");finish();}\n  };\n"
                          "window.ZEZBatchTest={};\n</script>\n</body>\n</html>\n";

// How often `piece` stands in `text`, occurrences not overlapping.
inline size_t count(std::string_view text, std::string_view piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

// A page of tests/mockup_core/pages.
inline std::string synthetic(const char* name) {
  return testing::read_file(std::filesystem::path(KESTRUNE_TEST_SOURCE_DIR) / "mockup_core" / "pages" / name);
}

}  // namespace kestrune::mockups::fixtures::pages
