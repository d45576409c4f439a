// Hostile files and replies, each a few kilobytes or a plain pattern made
// here, against the functions the program calls on them: every one is read
// or refused with its sentence, and its time and peak memory, measured in a
// child process of its own, stay within generous bounds (the benchmark of the
// same inputs holds the tight figures).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "imaging/upload_copy.h"
#include "support/child_cost.h"
#include "support/test_support.h"
#include "titles/engine/title_writer.h"
#include "tools/custom_name/order_document.h"
#include "tools/custom_name/order_pictures.h"
#include "tools/documents/package_reader.h"
#include "tools/documents/xlsx_cells.h"
#include "tools/fileops/batch_convert.h"
#include "tools/hostile_inputs.h"

namespace kestrune::tools {
namespace {

namespace fs = std::filesystem;

// Far above what the fixed readers take even under the sanitizers (whose
// quarantine alone holds up to 256 MiB of freed memory), far below what the
// unbounded ones did.
constexpr double SECONDS = 60;
// Upper bound, in MiB, on the peak of the whole child process that runs one workbook, CSV or JSON
// case; the check is a strict less-than.
constexpr double DOCUMENT_MIB = 640;
constexpr double PICTURE_MIB = 640;

// --- the readers -----------------------------------------------------------------

std::string refusal_or(const std::function<std::string()>& read) {
  // Success and refusal both come back as plain text, so one string can be compared with the
  // expected sentence. Only Error is turned into text; any other exception passes through to the
  // caller.
  try {
    return read();
  } catch (const Error& e) {
    return e.message();
  }
}

// Converts one picture into `dir` and returns a fixed word. The word holds nothing of the expected
// refusal, so a conversion that goes through fails its case.
std::string batch(const fs::path& source, const fs::path& dir, const std::string& name, const Conversion& conversion) {
  convert_batch_file(source, dir / ("out_" + name), conversion);
  return "made";
}

// One input with the reader it is given to. `id` must be unique, because the child finds its case
// by the first match, and `said` only has to occur somewhere in the text that `read` returns.
struct Case {
  std::string id;
  std::string input;  // a file in the folder of the inputs
  // Both paths are parameters and not captures, since the table is built without knowing the
  // folder; the child passes its own in when it runs the case.
  std::function<std::string(const fs::path& file, const fs::path& dir)> read;
  std::string said;   // the sentence expected
  double peak_mib;
};

// Builds the table anew on each call. Parent and child each call it, so the ids must come out the
// same in both processes.
std::vector<Case> cases() {
  const std::string too_large = "超出可处理的范围";
  // An order file that is read after all yields a row count such as "12 rows", which matches none
  // of the expected sentences.
  const auto orders = [](const fs::path& file, const fs::path&) {
    return refusal_or([&] { return std::to_string(custom_name_batch::read_orders(file).size()) + " rows"; });
  };
  // The refusals that name a file are built from the bare file name, so the names here must stay
  // those that make_all writes.
  std::vector<Case> out = {
      {"one_part_many_sheets", "one_part.xlsx", orders, std::string(documents::DOCUMENT_BROKEN), DOCUMENT_MIB},
      {"five_large_parts", "five_parts.xlsx", orders, documents::package_too_large("five_parts.xlsx"), DOCUMENT_MIB},
      {"one_long_string", "long_string.xlsx", orders, documents::workbook_text_too_large("long_string.xlsx"), DOCUMENT_MIB},
      {"csv_commas", "commas.csv", orders, documents::row_too_long("commas.csv", 1), DOCUMENT_MIB},
      {"csv_line_feeds", "line_feeds.csv", orders, std::string(custom_name_batch::MISSING_COLUMNS), DOCUMENT_MIB},
      {"csv_many_orders", "many.csv", orders, custom_name_batch::too_many_orders("many.csv"), DOCUMENT_MIB},
      {"pictures_every_row", "pictures.xlsx",
       [](const fs::path& file, const fs::path& dir) {
         const std::string said = refusal_or([&] {
           custom_name_batch::document_images(file, dir / "pictures_out");
           return std::string("saved");
         });
         return said + (fs::is_empty(dir / "pictures_out") ? "" : " (pictures left)");
       },
       custom_name_batch::pictures_too_large("pictures.xlsx"), DOCUMENT_MIB},
      {"json_members", "members.json",
       [](const fs::path& file, const fs::path&) {
         std::ifstream in(file, std::ios::binary);
         const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         // This input is meant to be read, so the call is not wrapped in refusal_or: the count of
         // its 100000 members is the expected text.
         return std::to_string(titles::extract_json(text).size()) + " members";
       },
       "100000 members", DOCUMENT_MIB},
      // 1 Mi zeros, just over the bound of values: no title object, found
      // without holding them all.
      {"json_zeros", "zeros.json",
       [](const fs::path& file, const fs::path&) {
         std::ifstream in(file, std::ios::binary);
         const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         return refusal_or([&] { return std::to_string(titles::extract_json(text).size()) + " members"; });
       },
       "模型没有返回可识别的 JSON 标题结果", DOCUMENT_MIB},
  };
  // The first of each pair becomes the prefix of the case ids, as in "gif_upload_copy". Each
  // picture gives seven cases: the upload copy, the title photo and five conversions.
  const std::vector<std::pair<std::string, std::string>> pictures = {
      {"gif", "bomb.gif"}, {"webp", "bomb.webp"}, {"png16", "bomb16.png"}};
  for (const auto& [kind, file] : pictures) {
    // The upload copy has a sentence of its own that names the file; the other picture cases
    // expect the general too_large text.
    out.push_back({kind + "_upload_copy", file,
                   [](const fs::path& f, const fs::path& dir) {
                     return refusal_or([&] { return upload_copy_or_refuse(f, dir / "upload", 1).filename().string(); });
                   },
                   "参考图无法读取为图片：" + file, PICTURE_MIB});
    out.push_back({kind + "_title_photo", file,
                   [](const fs::path& f, const fs::path&) {
                     return refusal_or([&] { return titles::compress_image_for_model(f, 1 << 20).second; });
                   },
                   too_large, PICTURE_MIB});
    // Halving would turn 65535 x 2730 into about 32767 x 1365, yet the same too_large sentence is
    // expected: a smaller result does not excuse the size of the source.
    const ResizeSettings half{"按百分比", 0, 0, 50, true};
    for (const auto& [name, conversion] : std::vector<std::pair<std::string, Conversion>>{
             {"format_JPG", {.format = OutputFormat::jpg}},
             {"format_PNG", {.format = OutputFormat::png}},
             {"format_WEBP", {.format = OutputFormat::webp}},
             {"resize_JPG", {.size = half}},
             {"circle_PNG", {.circle = true}}})
      out.push_back({kind + "_batch_" + name, file,
                     [name = name, conversion = conversion](const fs::path& f, const fs::path& dir) {
                       // `name` and `conversion` are the lambda's own copies. The list they come
                       // from is a temporary that ends with the loop, while the lambda is called
                       // long after.
                       return refusal_or([&] { return batch(f, dir, name, conversion); });
                     },
                     too_large, PICTURE_MIB});
  }
  return out;
}

TEST(HostileInputs, EachIsReadOrRefusedWithItsSentenceInBoundedTimeAndMemory) {
  // A measuring child runs this same test body and must be caught here, before make_all: it works
  // on the inputs in child->dir, and going on would make every input again and start measuring
  // anew.
  if (const auto child = kestrune::testing::child_cost_case()) {
    const std::vector<Case> all = cases();
    kestrune::testing::report_child_costs([&](const std::string& id) {
      for (const Case& c : all)
        if (c.id == id) return c.read(child->dir / c.input, child->dir);
      // Matches no expected sentence, so an id missing from the child's table shows up as a failed
      // case.
      return std::string("no such case");
    });
  }
  kestrune::testing::TempDir dir;
  // One row above the limit is the smallest count that many.csv must be refused for. The inputs
  // are made in the parent, so making them does not weigh on the measured children.
  kestrune::testing::hostile::make_all(dir.path(), custom_name_batch::MAX_ORDER_ROWS + 1);
  const std::vector<Case> all = cases();
  std::vector<std::string> ids;
  for (const Case& c : all) ids.push_back(c.id);
  // The costs are paired with the cases by index below, so they have to come back in the order of
  // `ids`, one for each.
  const std::vector<kestrune::testing::ChildCost> costs =
      kestrune::testing::measure_cases(ids, dir.path(), std::chrono::seconds(240));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Case& c = all[i];
    const kestrune::testing::ChildCost& cost = costs[i];
    SCOPED_TRACE(c.id);
    // Expectations and not assertions, so one failing case does not hide the figures of those
    // after it.
    EXPECT_TRUE(cost.ended) << cost.said;
    // A substring search, since a reader may put more text around the sentence.
    EXPECT_NE(cost.said.find(c.said), std::string::npos) << cost.said;
    EXPECT_LT(cost.seconds, SECONDS);
    EXPECT_LT(cost.peak_mib, c.peak_mib);
    std::printf("%-32s %8.2f s %8.1f MiB  %s\n", c.id.c_str(), cost.seconds, cost.peak_mib, cost.said.c_str());
  }
}

}  // namespace
}  // namespace kestrune::tools
