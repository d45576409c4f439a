// The custom-name batch planner: the status of every order row, the batch
// folder it lays out, its check list byte for byte, the task records, and
// that the user's own folders are never touched.
#include <gtest/gtest.h>

#include <map>

#include "core/csv_text.h"
#include "core/error.h"
#include "support/png_chunks.h"
#include "support/test_support.h"
#include "tools/custom_name/batch_preparation.h"
#include "tools/custom_name/name_template.h"
#include "tools/custom_name/order_pictures.h"
#include "tools/custom_name/order_workbook_fixture.h"

namespace kestrune::tools::custom_name_batch {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::read_file;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;

// The expected statuses are written out as literals, so a change of wording in the planner shows
// up as a failed comparison. Only OK is taken from the header, through READY.
const std::string EMPTY = "SKU货号、文字内容或定制ID为空";
const std::string BAD_ID = "定制ID不能用作Windows文件名";
const std::string DUP = "定制ID重复，未提交以避免覆盖或重复生成";
const std::string CLASH = "定制ID与另一条记录的核对原图名称冲突，请分批或使用单独文件夹";
// This and NO_PIC both mean that no picture matched. Which one a row gets depends on the last
// argument of check_rows: true, for pictures taken from the workbook, gives this one, and false
// gives NO_PIC.
const std::string NO_DOC_PIC = "文档该行商品图缺失或不支持，请提供图片文件夹";
const std::string NO_PIC = "未找到文件名完全对应SKU货号的图片";
const std::string SEVERAL = "找到多张同SKU图片，请保留唯一对应图片";
const std::string OK(READY);
// The {{文字内容}} mark is required: prepare_batch refuses a template without it. The row's text takes
// its place in each task's base_prompt.
const std::string TEMPLATE = "把 Your Name 换成 {{文字内容}}";

// All the rows go into one check_rows call and are judged against each other, so adding a case can
// change the status of others. X and x_1 clash only in the shared folder: the check copy of X is
// called X_1 there, which equals the ID x_1 when case is ignored. The ID _1 stays fine although
// the row without an ID would give that same name, so a blank ID takes no part in the clash.
TEST(CustomNameRowChecks, EveryStatusInBothStorageModes) {
  struct Case {
    // The cases fill in only SKU, text and custom ID, in that order; the sheet and row number are
    // set when the rows are collected.
    OrderRow row;
    int pictures;  // how many pictures match the row
    std::string shared, own;
  };
  const std::vector<Case> cases = {
      {{"s", "", "E1"}, 1, EMPTY, EMPTY},
      {{"s", "t", ""}, 1, EMPTY, EMPTY},
      {{"", "t", "E3"}, 1, EMPTY, EMPTY},
      {{"s", "t", "a:b"}, 1, BAD_ID, BAD_ID},
      {{"s", "t", "CON.txt"}, 1, BAD_ID, BAD_ID},
      {{"s", "t", "A1"}, 1, DUP, DUP},
      {{"s", "t", "a1"}, 1, DUP, DUP},
      {{"s", "", "A1"}, 1, EMPTY, EMPTY},  // lacks its text and still counts
      {{"s", "t", "X"}, 1, CLASH, OK},
      {{"s", "t", "x_1"}, 1, CLASH, OK},
      {{"s", "t", "_1"}, 1, OK, OK},
      {{"s", "t", "Straße"}, 1, DUP, DUP},  // full case folding: ß and SS fold alike
      {{"s", "t", "STRASSE"}, 1, DUP, DUP},
      {{"s", "t", "N0"}, 0, NO_PIC, NO_PIC},
      {{"s", "t", "M2"}, 2, SEVERAL, SEVERAL},
      {{"s", "t", "M3"}, 3, SEVERAL, SEVERAL},
      {{"s", "t", "OK"}, 1, OK, OK},
  };
  std::vector<OrderRow> rows;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    rows.push_back(cases[i].row);
    rows.back().sheet = "订单";
    // Order rows count from 2 because row 1 holds the headings. The matcher below subtracts the
    // same 2 to find its case again, so both places must change together or it reads the wrong
    // entry.
    rows.back().row = static_cast<long long>(i) + 2;
  }
  // Stands in for the picture search: it returns as many made-up paths as the case asks for, such
  // as /pics/2_0.png for the first row. Nothing is created at those paths, because the statuses
  // here follow from the number of matches.
  const RowMatches matches = [&](const OrderRow& row) {
    std::vector<fs::path> out;
    for (int k = 0; k < cases[static_cast<std::size_t>(row.row - 2)].pictures; ++k)
      out.push_back("/pics/" + std::to_string(row.row) + "_" + std::to_string(k) + ".png");
    return out;
  };
  // The same rows run through both storage modes, and the expected statuses differ only for X and
  // x_1. With a folder per ID, their files cannot meet.
  for (const std::string_view mode : {SHARED_FOLDER, OWN_FOLDERS}) {
    SCOPED_TRACE(std::string(mode));
    const std::vector<ReportRow> report = check_rows(rows, matches, mode, false);
    ASSERT_EQ(report.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].row.custom_id);
      EXPECT_EQ(report[i].status, mode == SHARED_FOLDER ? cases[i].shared : cases[i].own);
      // The one match is named whatever else failed.
      EXPECT_EQ(report[i].source.empty(), cases[i].pictures != 1);
      // The report keeps one entry per order row in input order, refused rows included, which is
      // why it can be compared by index.
      EXPECT_EQ(report[i].order.row, rows[i].row);
    }
  }
  // From the workbook an empty SKU is fine, and a missing picture says so.
  const std::vector<ReportRow> embedded =
      check_rows({{"", "t", "W1", "S", 2}, {"k", "t", "W2", "S", 3}},
                 [](const OrderRow& r) { return r.row == 2 ? std::vector<fs::path>{"/t/0_2.png"} : std::vector<fs::path>{}; },
                 SHARED_FOLDER, true);
  // W1 has no SKU, which the folder mode refuses as EMPTY. Here the picture is tied to the row and
  // not looked up by SKU, so the row is ready.
  EXPECT_EQ(embedded[0].status, OK);
  EXPECT_EQ(embedded[1].status, NO_DOC_PIC);
}

// Every file under a folder with its bytes.
std::map<std::string, std::string> contents(const fs::path& folder) {
  // Folders get a marker in place of bytes, so an empty folder that is missing or left over also
  // shows when two of these maps are compared.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    out[e.path().lexically_relative(folder).string()] = e.is_regular_file() ? read_file(e.path()) : "<folder>";
  return out;
}

// The keys come out in the order the record stores them, so comparing this list checks their order
// as well as their names.
std::vector<std::string> keys_of(const ojson& record) {
  std::vector<std::string> out;
  for (auto it = record.begin(); it != record.end(); ++it) out.push_back(it.key());
  return out;
}

// A picture folder and a nine-row order document that together reach the different match results.
// SKU abc finds sub/ABC.JPG, so subfolders are searched and case is ignored. dup has two pictures,
// in different folders and with different suffixes. zzz exists only inside the folder of an
// earlier batch, which is not searched, and g has only a GIF, which does not count as a picture.
struct FolderBatch {
  TempDir dir;
  fs::path images, document;

  explicit FolderBatch(const std::string& document_name = "orders.csv") {
    images = dir / "图片";
    const std::map<std::string, std::string> files = {
        {"sub/ABC.JPG", "abc-bytes"},   {"rose.png", "rose-bytes"},
        {"lily.png", "lily-bytes"},     {"dup.jpg", "dup1"},
        {"deep/dup.png", "dup2"},       {"KestruneAI定制改名_20260101_000000_aaaaaa/SKU原图/zzz.png", "old"},
        {"g.gif", "gif"},               {"notes.txt", "x"},
    };
    for (const auto& [name, bytes] : files) {
      // Some names contain subfolders, so the parent has to exist before the file is written.
      fs::create_directories((images / fs::u8path(name)).parent_path());
      write_file(images / fs::u8path(name), bytes);
    }
    document = dir / document_name;
    // The quoted field in the second order reads as Bo, "B", which exercises a comma and doubled
    // quotes inside one value. The text =1+1 is there for the formula handling in the check list.
    write_file(document,
               "SKU货号,文字内容,定制ID\r\n"
               "abc,Anna,A17\r\n"
               "rose,\"Bo, \"\"B\"\"\",R1\r\n"
               "lily,Cy,lily2\r\n"
               "lily,Cy,Lily\r\n"
               "ABC,=1+1,B9\r\n"
               "zzz,Ed,Z1\r\n"
               "g,Fay,G1\r\n"
               "dup,Gus,D1\r\n"
               ",Hal,N1\r\n");
  }
};

TEST(PrepareBatch, FolderModeLaysOutTheBatchAndLeavesThePicturesAlone) {
  for (const std::string_view mode : {SHARED_FOLDER, OWN_FOLDERS}) {
    SCOPED_TRACE(std::string(mode));
    FolderBatch f;
    // Taken before the run and compared afterwards, so a picture that is added, changed, renamed
    // or removed in the user's folder fails the test.
    const auto before = contents(f.images);
    // Neither Desktop nor new exists yet, so the planner has to create the missing parents too.
    // The template is passed with spaces around it, and these must not reach the prompts, which
    // are compared with ones built from the bare TEMPLATE.
    const fs::path desktop = f.dir / "Desktop" / "new";
    const PreparedBatch b = prepare_batch(f.document, f.images.string(), "  " + TEMPLATE + " ", desktop, mode);

    EXPECT_EQ(contents(f.images), before);
    EXPECT_EQ(b.batch_dir.parent_path(), desktop);
    const std::string name = b.batch_dir.filename().string();
    EXPECT_TRUE(name.starts_with("KestruneAI定制改名_")) << name;
    // After the prefix come 15 characters of stamp shaped like 20260101_000000, an underscore and
    // a 6-character ending. Only the prefix and the length are fixed, not the characters
    // themselves.
    EXPECT_EQ(name.size(), std::string("KestruneAI定制改名_").size() + 15 + 1 + 6) << name;
    EXPECT_EQ(b.output_dir, b.batch_dir / "生成结果");

    const bool own = mode == OWN_FOLDERS;
    const fs::path abc = f.images / "sub" / "ABC.JPG", rose = f.images / "rose.png", lily = f.images / "lily.png";
    struct Row {
      std::string sku, text, id, source, status;
    };
    // The five ready rows must stay first: the task loop below reads expected_rows with the task's
    // index and expects row i + 2. A refused row placed between them would shift both.
    const std::vector<Row> expected_rows = {
        {"abc", "Anna", "A17", abc.string(), OK},
        {"rose", "Bo, \"B\"", "R1", rose.string(), OK},
        {"lily", "Cy", "lily2", lily.string(), OK},
        {"lily", "Cy", "Lily", lily.string(), OK},
        {"ABC", "=1+1", "B9", abc.string(), OK},
        {"zzz", "Ed", "Z1", "", NO_PIC},
        {"g", "Fay", "G1", "", NO_PIC},
        {"dup", "Gus", "D1", "", SEVERAL},
        {"", "Hal", "N1", "", EMPTY},
    };
    ASSERT_EQ(b.report.size(), expected_rows.size());
    // The list starts with a UTF-8 byte order mark, by which Excel recognises the encoding, and
    // its lines end in CRLF.
    std::string list = "\xEF\xBB\xBFsheet,row,SKU货号,文字内容,定制ID,source,状态\r\n";
    for (std::size_t i = 0; i < expected_rows.size(); ++i) {
      const Row& r = expected_rows[i];
      EXPECT_EQ(b.report[i].status, r.status) << r.id;
      // A CSV has no sheets, so the file name without its suffix, orders, serves as the sheet
      // name.
      list += csv::record({"orders", std::to_string(i + 2), r.sku, r.text, r.id, r.source, r.status});
    }
    EXPECT_EQ(read_file(b.batch_dir / "匹配检查清单.csv"), list);
    // The expected list is itself built with csv::record, so the leading apostrophe is also
    // checked against a literal here.
    EXPECT_NE(list.find(",'=1+1,"), std::string::npos);  // a formula stays text
    EXPECT_EQ(read_file(b.batch_dir / "orders.csv"), read_file(f.document));

    // One copy per distinct picture; check copies beside the results.
    std::map<std::string, std::string> layout = {
        {"SKU原图", "<folder>"},
        {"SKU原图/ABC.JPG", "abc-bytes"},
        {"SKU原图/rose.png", "rose-bytes"},
        {"SKU原图/lily.png", "lily-bytes"},
        {"生成结果", "<folder>"},
        {"匹配检查清单.csv", list},
        {"orders.csv", read_file(f.document)},
    };
    if (own) {
      for (const char* id : {"A17", "R1", "lily2", "Lily", "B9"}) layout[std::string("生成结果/") + id] = "<folder>";
      layout["生成结果/A17/ABC.JPG"] = "abc-bytes";
      layout["生成结果/R1/rose.png"] = "rose-bytes";
      layout["生成结果/lily2/lily.png"] = "lily-bytes";
      // The results for Lily carry that ID as their base name, and lily.png differs from it only
      // in case, so the check copy gets the SKU原图_ prefix. In the folder of lily2 the same picture
      // keeps its plain name.
      layout["生成结果/Lily/SKU原图_lily.png"] = "lily-bytes";
      layout["生成结果/B9/ABC.JPG"] = "abc-bytes";
    } else {
      // In the shared folder a check copy is named after the ID plus _1 and keeps the picture's
      // own suffix, so A17 with ABC.JPG gives A17_1.JPG. This is the name the CLASH status guards.
      layout["生成结果/A17_1.JPG"] = "abc-bytes";
      layout["生成结果/R1_1.png"] = "rose-bytes";
      layout["生成结果/lily2_1.png"] = "lily-bytes";
      layout["生成结果/Lily_1.png"] = "lily-bytes";
      layout["生成结果/B9_1.JPG"] = "abc-bytes";
    }
    // The whole tree is compared, so a folder made for a refused row such as Z1 would fail here.
    EXPECT_EQ(contents(b.batch_dir), layout);
    // The source copy keeps the picture's file times.
    EXPECT_EQ(fs::last_write_time(b.batch_dir / "SKU原图" / "rose.png"), fs::last_write_time(rose));

    ASSERT_EQ(b.tasks.size(), 5u);
    const std::vector<std::string> sixteen = {
        "group_index", "group_total", "refs",        "base_name",         "source_base_name",    "prompt_index",
        "prompt_total", "base_prompt", "custom_name", "custom_extract_name", "custom_id",          "sku",
        "custom_output_dir", "verification_source", "order_sheet", "order_row"};
    const std::vector<std::string> ids = {"A17", "R1", "lily2", "Lily", "B9"};
    for (std::size_t i = 0; i < b.tasks.size(); ++i) {
      const ojson& t = b.tasks[i];
      SCOPED_TRACE(ids[i]);
      EXPECT_EQ(keys_of(t), sixteen);
      // Numbering starts at 1 and covers only the ready rows, hence a total of 5 for nine orders,
      // while order_row still points into the document.
      EXPECT_EQ(t["group_index"], i + 1);
      EXPECT_EQ(t["group_total"], 5);
      EXPECT_EQ(t["base_name"], ids[i]);
      EXPECT_EQ(t["custom_id"], ids[i]);
      EXPECT_EQ(t["sku"], expected_rows[i].sku);
      EXPECT_EQ(t["source_base_name"], expected_rows[i].sku);
      EXPECT_EQ(t["base_prompt"], name_prompt(TEMPLATE, expected_rows[i].text));
      EXPECT_EQ(t["custom_name"], true);
      EXPECT_EQ(t["custom_extract_name"], false);
      EXPECT_EQ(t["order_sheet"], "orders");
      EXPECT_EQ(t["order_row"], i + 2);
      ASSERT_EQ(t["refs"].size(), 1u);
      const fs::path ref = t["refs"][0].get<std::string>();
      // A task refers to the batch's own copy of the picture, not to the file in the user's
      // folder.
      EXPECT_EQ(ref.parent_path(), b.batch_dir / "SKU原图");
      const fs::path out = t["custom_output_dir"].get<std::string>();
      EXPECT_EQ(out, own ? b.output_dir / ids[i] : b.output_dir);
      EXPECT_TRUE(fs::is_directory(out));
      EXPECT_EQ(fs::path(t["verification_source"].get<std::string>()).parent_path(), out);
    }
    // Rows that share a picture share its one copy.
    EXPECT_EQ(b.tasks[0]["refs"], b.tasks[4]["refs"]);
    EXPECT_EQ(b.tasks[2]["refs"], b.tasks[3]["refs"]);
  }
}

// Both files would land in the batch folder under one name. The check list keeps it and the copied
// document moves to the _2 name.
TEST(PrepareBatch, DocumentNamedLikeTheCheckListNeverReplacesIt) {
  FolderBatch f("匹配检查清单.csv");
  const PreparedBatch b = prepare_batch(f.document, f.images.string(), TEMPLATE, f.dir / "Desktop");
  const std::string list = read_file(b.batch_dir / "匹配检查清单.csv");
  EXPECT_TRUE(list.starts_with("\xEF\xBB\xBFsheet,row,")) << list.substr(0, 40);
  EXPECT_EQ(read_file(b.batch_dir / "匹配检查清单_2.csv"), read_file(f.document));
}

TEST(PrepareBatch, NothingIsMadeWhenTheInputCannotBeUsed) {
  FolderBatch f;
  const fs::path desktop = f.dir / "Desktop";
  struct Case {
    std::string document, images, name_template, mode;
    bool extract;
    std::string message;
  };
  // A blank picture folder is an error in folder mode, but with extraction on it means that the
  // pictures come from the document, which a CSV cannot provide. A folder that is named but
  // missing is refused even with extraction on. The o.xls file is never created, so its suffix is
  // refused before its absence matters.
  const std::vector<Case> cases = {
      {f.document.string(), f.images.string(), "  ", "总文件夹", false,
       "当前三级入口没有提示词，请在可见提示词框或管理端填写。"},
      {f.document.string(), f.images.string(), "没有占位", "总文件夹", false,
       "请在该入口提示词需要填入新名字的位置添加 {{文字内容}}。"},
      {f.document.string(), f.images.string(), TEMPLATE, "无文件夹", false, "定制换名请选择总文件夹或单独文件夹。"},
      {(f.dir / "o.xls").string(), f.images.string(), TEMPLATE, "总文件夹", false, std::string(WRONG_SUFFIX)},
      {f.document.string(), " ", TEMPLATE, "总文件夹", false, "请选择有效的 SKU 图片文件夹。"},
      {f.document.string(), (f.dir / "none").string(), TEMPLATE, "总文件夹", true, "请选择有效的 SKU 图片文件夹。"},
      {f.document.string(), "", TEMPLATE, "单独文件夹", true, std::string(PICTURES_NEED_WORKBOOK)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      prepare_batch(c.document, c.images, c.name_template, desktop, c.mode, c.extract);
      ADD_FAILURE() << "prepared";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    // The cases share one desktop path, so each refusal must come before any folder is made there.
    EXPECT_FALSE(fs::exists(desktop));
  }
}

TEST(PrepareBatch, DocumentPictureModeUsesTheWorkbookAndRemovesItsPictures) {
  using namespace fixtures;
  TempDir dir;
  kestrune::testing::EnvGuard env;
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  // Temporary files are steered into an empty folder of the test's own, so anything left behind
  // can be seen at the end. This must be set before prepare_batch runs.
  env.set("TMPDIR", tmp.string());
  const std::string png = kestrune::testing::png_file(4, 3, kestrune::testing::deflate_bytes(std::string(13, '\0'), 15));
  const std::string cells =
      "<row r=\"1\">" + is("A1", "SKU货号") + is("B1", "文字内容") + is("C1", "定制ID") + is("D1", "商品图") + "</row>" +
      "<row r=\"2\">" + is("B2", "Anna") + is("C2", "W1") + "</row>" +
      "<row r=\"3\">" + is("A3", "k") + is("B3", "Bo") + is("C3", "W2") + "</row>";
  // The sheet links to the drawing, and the drawing links through r1 to the PNG. Anchor positions
  // count from 0, so column 3 and row 1 mean cell D2: the order in row 2 gets the picture and row
  // 3 has none.
  std::vector<RawZipEntry> media = {{.name = "xl/media/p.png", .data = png},
                                    {.name = "xl/drawings/drawing1.xml", .data = drawing(anchor("oneCellAnchor", 3, 1, pic("r1")))},
                                    {.name = "xl/drawings/_rels/drawing1.xml.rels", .data = rels({{"r1", "../media/p.png"}})}};
  const fs::path document = dir / "单.xlsx";
  kestrune::testing::write_raw_zip(document, book({{.name = "S", .cells = cells, .after = "<drawing r:id=\"rD\"/>",
                                                    .rels = rels({{"rD", "../drawings/drawing1.xml"}})}},
                                                  std::move(media)));
  const PreparedBatch b = prepare_batch(document, "  ", TEMPLATE, dir / "Desktop", OWN_FOLDERS, true);
  ASSERT_EQ(b.report.size(), 2u);
  EXPECT_EQ(b.report[0].status, OK);
  EXPECT_EQ(b.report[1].status, NO_DOC_PIC);
  ASSERT_EQ(b.tasks.size(), 1u);
  const ojson& t = b.tasks[0];
  EXPECT_EQ(t["sku"], "");
  EXPECT_EQ(t["source_base_name"], "");
  EXPECT_EQ(t["custom_extract_name"], true);
  EXPECT_EQ(t["order_sheet"], "S");
  EXPECT_EQ(t["order_row"], 2);
  const fs::path ref = t["refs"][0].get<std::string>();
  EXPECT_EQ(ref.parent_path(), b.batch_dir / "SKU原图");
  EXPECT_EQ(read_file(ref), png);
  EXPECT_EQ(read_file(b.output_dir / "W1" / ref.filename()), png);
  // The extracted pictures lived in a private folder that is gone now.
  EXPECT_TRUE(fs::is_empty(tmp));
  // The report still names the extracted picture although that file is already deleted, so this
  // path must not be opened after prepare_batch returns. The copies in the batch folder are the
  // ones that last.
  EXPECT_FALSE(fs::exists(b.report[0].source));
  EXPECT_TRUE(b.report[0].source.filename().string().starts_with("0_2"));
}

TEST(PrepareBatch, AFailedWorkbookPictureReadLeavesNoTemporaryFolder) {
  using namespace fixtures;
  TempDir dir;
  kestrune::testing::EnvGuard env;
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  env.set("TMPDIR", tmp.string());
  // No product-picture column: the picture reader refuses the workbook.
  const std::string cells = "<row r=\"1\">" + is("A1", "SKU货号") + is("B1", "文字内容") + is("C1", "定制ID") +
                            "</row><row r=\"2\">" + is("B2", "Anna") + is("C2", "W1") + "</row>";
  const fs::path document = dir / "单.xlsx";
  kestrune::testing::write_raw_zip(document, book({{.name = "S", .cells = cells}}));
  try {
    prepare_batch(document, "", TEMPLATE, dir / "Desktop", SHARED_FOLDER, true);
    ADD_FAILURE() << "prepared";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), std::string(PICTURE_COLUMN_MISSING));
  }
  // The cleanup must also hold when the picture reader throws, and the refusal has to come before
  // the batch folder is made.
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_FALSE(fs::exists(dir / "Desktop"));
}

}  // namespace
}  // namespace kestrune::tools::custom_name_batch
