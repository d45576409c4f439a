// Every byte the program writes, for a fixed set of inputs made here, against
// the digests these writers gave before the code moved around them: pictures
// (upload copies, resized results, the batch tools' formats and sizes, the
// title photo), archives (the ZIP writer, the template package, the title
// workbook) and the records kept as JSON and text. Archives are compared with
// their times of writing and the ZIP versions their writer claims zeroed, and
// a digest that covers such a field (the package's payload digest) is checked
// and then taken over the zeroed form, so only those may differ: names,
// order, methods, attributes, data and CRCs stay. A mismatch prints the whole
// table to paste back once a change of output is meant.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xlsxwriter.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "batch/resume_records.h"
#include "core/atomic_json.h"
#include "core/output_registry.h"
#include "core/sha256_stream.h"
#include "core/task_snapshot.h"
#include "core/text.h"
#include "core/zip_writer.h"
#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "imaging/result_image.h"
#include "imaging/upload_copy.h"
#include "mockup_core/mockup_package.h"
#include "mockup_core/page_fixtures.h"
#include "records/result_recovery.h"
#include "support/raw_zip.h"
#include "support/test_support.h"
#include "titles/engine/title_run.h"
#include "titles/engine/title_writer.h"
#include "tools/fileops/batch_convert.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// --- Archives with what their writer alone chooses taken out -----------------

std::uint16_t identity_get16(const std::string& b, std::size_t at) {
  if (at + 2 > b.size()) throw std::runtime_error("zip: field past the end");
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t identity_get32(const std::string& b, std::size_t at) {
  return identity_get16(b, at) | (static_cast<std::uint32_t>(identity_get16(b, at + 2)) << 16);
}
void identity_put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint32_t identity_crc(std::string_view data) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

struct IdentityMember {
  std::string name;
  std::size_t central_at = 0, local_at = 0, data_at = 0;
  std::uint32_t compressed = 0, crc = 0;
  std::uint16_t method = 0;
};

// The members as the central directory lists them, each with where its local
// header and its data lie; an archive comment or a local header out of place
// throws.
std::vector<IdentityMember> identity_members(const std::string& b) {
  if (b.size() < 22) throw std::runtime_error("zip: too short");
  const std::size_t end_at = b.size() - 22;
  if (identity_get32(b, end_at) != 0x06054b50) throw std::runtime_error("zip: no end record at the end");
  const std::uint16_t count = identity_get16(b, end_at + 10);
  std::size_t at = identity_get32(b, end_at + 16);
  std::vector<IdentityMember> out;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (identity_get32(b, at) != 0x02014b50) throw std::runtime_error("zip: bad directory record");
    IdentityMember m;
    m.central_at = at;
    m.method = identity_get16(b, at + 10);
    m.crc = identity_get32(b, at + 16);
    m.compressed = identity_get32(b, at + 20);
    const std::uint16_t name_len = identity_get16(b, at + 28);
    const std::uint16_t extra_len = identity_get16(b, at + 30);
    const std::uint16_t comment_len = identity_get16(b, at + 32);
    m.local_at = identity_get32(b, at + 42);
    m.name = b.substr(at + 46, name_len);
    if (identity_get32(b, m.local_at) != 0x04034b50) throw std::runtime_error("zip: bad local header");
    m.data_at = m.local_at + 30 + identity_get16(b, m.local_at + 26) + identity_get16(b, m.local_at + 28);
    if (m.data_at + m.compressed > b.size()) throw std::runtime_error("zip: member past the end");
    out.push_back(m);
    at += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

void identity_set_crc(std::string& b, const IdentityMember& m, std::uint32_t crc) {
  identity_put32(b, m.central_at + 16, crc);
  identity_put32(b, m.local_at + 14, crc);
}

// The archive with the modification time and date of every local header and
// directory record set to 0, and the ZIP versions a writer claims (the
// version of the format it made the archive by and the one a reader needs,
// which libzip sets as it sees fit); the system made on stays. A stored member
// that is itself an archive is zeroed in place too, its CRC first checked and
// then taken over the zeroed bytes.
std::string zero_writer_fields(std::string b) {
  for (const IdentityMember& m : identity_members(b)) {
    identity_put32(b, m.central_at + 12, 0);
    identity_put32(b, m.local_at + 10, 0);
    b[m.central_at + 4] = 0;
    b[m.central_at + 6] = b[m.central_at + 7] = 0;
    b[m.local_at + 4] = b[m.local_at + 5] = 0;
    const std::string data = b.substr(m.data_at, m.compressed);
    if (m.method == 0 && data.rfind("PK\x03\x04", 0) == 0) {
      if (identity_crc(data) != m.crc) throw std::runtime_error("zip: CRC of " + m.name + " wrong");
      const std::string zeroed = zero_writer_fields(data);
      b.replace(m.data_at, zeroed.size(), zeroed);
      identity_set_crc(b, m, identity_crc(zeroed));
    }
  }
  return b;
}

// A template package zeroed as above, its manifest's payload digest first
// checked against the payload and then replaced by the digest of the zeroed
// payload.
std::string zero_package_fields(std::string b) {
  const std::vector<IdentityMember> members = identity_members(b);
  if (members.size() != 3) throw std::runtime_error("package: not three members");
  const IdentityMember& manifest = members[0];
  const IdentityMember& payload = members[1];
  const std::string payload_bytes = b.substr(payload.data_at, payload.compressed);
  Sha256Stream actual;
  actual.update(payload_bytes);
  const std::string digest = actual.hex_digest();
  std::string text = b.substr(manifest.data_at, manifest.compressed);
  if (identity_crc(text) != manifest.crc) throw std::runtime_error("package: manifest CRC wrong");
  const std::size_t at = text.find(digest);
  if (at == std::string::npos) throw std::runtime_error("package: manifest digest is not the payload's");
  Sha256Stream zeroed;
  zeroed.update(zero_writer_fields(payload_bytes));
  text.replace(at, digest.size(), zeroed.hex_digest());
  b.replace(manifest.data_at, text.size(), text);
  identity_set_crc(b, manifest, identity_crc(text));
  return zero_writer_fields(std::move(b));
}

// --- The outputs ---------------------------------------------------------------

std::string identity_digest(std::string_view bytes) {
  Sha256Stream s;
  s.update(bytes);
  return s.hex_digest();
}

// The system clock at a fixed instant: 2026-01-02 03:04:05.678901 UTC.
std::chrono::system_clock::time_point identity_instant() {
  return std::chrono::system_clock::from_time_t(1767323045) + std::chrono::microseconds(678901);
}

class OutputIdentity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Record times are local: a fixed zone without a zone database.
    setenv("TZ", "CST-8", 1);
    tzset();
    imaging::ensure_image_library();
  }

  void SetUp() override { fs::create_directories(src); }

  fs::path put(const std::string& name, const std::string& bytes) {
    testing::write_file(src / name, bytes);
    return src / name;
  }
  // The text with the temporary folder's path written as "<dir>", so that a
  // record naming files digests the same wherever the test runs.
  std::string without_dir(std::string text) const {
    return text::replace_all(text, fs::weakly_canonical(dir.path()).string(), "<dir>");
  }
  void record(const std::string& name, std::string_view bytes) { made[name] = identity_digest(bytes); }

  void make_pictures();
  void make_archives();
  void make_records();

  TempDir dir;
  fs::path src = dir / "src";
  std::map<std::string, std::string> made;
};

void OutputIdentity::make_pictures() {
  const vips::VImage photo = testing::textured(96, 64, 7);
  const fs::path jpg = put("photo.jpg", testing::jpeg_of(photo, 92));
  const fs::path png = put("photo.png", testing::png_of(photo));
  const fs::path large = put("large.png", testing::png_of(testing::textured(720, 480, 11)));
  const fs::path alpha = put("alpha.png", testing::png_of(testing::textured(40, 56, 3).bandjoin(200)));

  // Upload copies: one that fits at once, one that must shrink to fit.
  fs::create_directories(dir / "upload");
  record("upload/fits.jpg", testing::read_file(compress_image_to_jpg_within(png, dir / "upload", 1, 200000)));
  UploadCopyStats shrunk;
  record("upload/shrunk.jpg",
         testing::read_file(compress_image_to_jpg_within(large, dir / "upload", 2, 12000, &shrunk)));
  EXPECT_GT(shrunk.passes, 1);

  // Results as saved: resized to a size, a ratio, or kept, in each format.
  const std::string result = testing::png_of(photo);
  const std::string result_alpha = testing::read_file(alpha);
  const struct {
    const char* name;
    const std::string* bytes;
    const char* size;
    const char* format;
  } results[] = {
      {"result/60x40.png", &result, "60x40", "png"},       {"result/60x40.jpg", &result, "60x40", "jpg"},
      {"result/auto.webp", &result, "auto", "webp"},       {"result/130x70.jpg", &result, "130x70", "jpeg"},
      {"result/alpha.jpg", &result_alpha, "20x28", "jpg"}, {"result/alpha.png", &result_alpha, "auto", ""},
  };
  for (const auto& r : results) record(r.name, resize_generated_image_bytes(*r.bytes, r.size, r.format));

  // The batch tools: every format, both ways of resizing.
  const struct {
    const char* name;
    const fs::path* source;
    tools::Conversion conversion;
  } tool_runs[] = {
      {"tools/format.jpg", &png, {.format = tools::OutputFormat::jpg}},
      {"tools/format.png", &jpg, {.format = tools::OutputFormat::png}},
      {"tools/format.webp", &jpg, {.format = tools::OutputFormat::webp}},
      {"tools/format.bmp", &alpha, {.format = tools::OutputFormat::bmp}},
      {"tools/format.tiff", &jpg, {.format = tools::OutputFormat::tiff}},
      {"tools/format_alpha.png", &alpha, {.format = tools::OutputFormat::png}},
      {"tools/size.jpg", &jpg, {.size = tools::ResizeSettings{"指定宽高", 50, 30, 100, false}}},
      {"tools/size_ratio.png", &png, {.size = tools::ResizeSettings{"指定宽高", 50, 50, 100, true}}},
      {"tools/percent.png", &alpha, {.size = tools::ResizeSettings{"按百分比", 0, 0, 35, true}}},
  };
  int n = 0;
  for (const auto& t : tool_runs) {
    const fs::path out = dir / fmt::format("tools{}", n++);
    fs::create_directories(out);
    record(t.name, testing::read_file(tools::convert_batch_file(*t.source, out, t.conversion)));
  }

  // The photo a title request carries.
  record("titles/photo.jpg", titles::compress_image_for_model(jpg).first);
}

void OutputIdentity::make_archives() {
  // The ZIP writer, both methods: an empty member, text that deflates well,
  // bytes that do not, a UTF-8 name.
  std::string varied;
  for (int i = 0; i < 3000; ++i) varied += static_cast<char>((i * 7919) % 251);
  std::string repeated;
  for (int i = 0; i < 400; ++i) repeated += fmt::format("第{}行 line {}\n", i, i % 17);
  for (const auto method : {zip::MemoryWriter::Method::stored, zip::MemoryWriter::Method::deflate}) {
    zip::MemoryWriter writer(method);
    writer.add("empty.txt", "");
    writer.add("dir/repeated.txt", repeated);
    writer.add("varied.bin", varied);
    writer.add("素材/说明.txt", "说明");
    record(method == zip::MemoryWriter::Method::stored ? "zip/stored.zip" : "zip/deflate.zip",
           zero_writer_fields(writer.finish()));
  }

  // A template package made from a page archive.
  const std::string page_archive =
      testing::raw_zip({testing::raw_zip_directory("assets/"),
                        {.name = "assets/style.css", .data = "body{color:red}\n", .deflate = true},
                        {.name = "index.html", .data = mockups::fixtures::pages::kPage},
                        {.name = "assets/big.txt", .data = repeated, .deflate = true},
                        {.name = "素材/说明.txt", .data = "说明", .flags = 0x0800}});
  const ojson metadata = {{"id", "cloth_01"}, {"version", 3}, {"title", "圆桌布"}, {"group", "桌布"}, {"notes", "一"}};
  record("mockups/package.zip",
         zero_package_fields(mockups::make_ready(page_archive, metadata, "\xFF\xD8\xFF preview")));

  // A title workbook filled from a template of fixed creation time.
  const fs::path template_path = dir / "模板.xlsx";
  lxw_workbook* book = workbook_new(template_path.c_str());
  ASSERT_NE(book, nullptr);
  lxw_doc_properties properties{};
  properties.created = 1767323045;
  workbook_set_properties(book, &properties);
  lxw_worksheet* sheet = workbook_add_worksheet(book, "结果");
  lxw_format* header = workbook_add_format(book);
  format_set_bold(header);
  const char* heads[] = {"文件名", "标题", "亮点", "搜索词", "风险"};
  for (lxw_col_t c = 0; c < 5; ++c) worksheet_write_string(sheet, 0, c, heads[c], header);
  ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);
  const auto row = [](const std::string& title, const std::string& risk) {
    return ojson{{"title", title}, {"highlights", "H " + title}, {"search_terms", "s " + title}, {"risk", risk}};
  };
  const std::vector<titles::TitleRow> rows = {
      {"1.jpg", row("Low One", "低风险")}, {"2.jpg", row("Mid & <Two>", "中风险")}, {"3.jpg", row("高三", "高风险")}};
  const fs::path workbook = dir / "结果.xlsx";
  titles::save_excel_result(template_path, "亚马逊", rows, workbook);
  record("titles/workbook.xlsx", zero_writer_fields(testing::read_file(workbook)));
}

void OutputIdentity::make_records() {
  const fs::path records = dir / "records";
  fs::create_directories(records);
  const auto written = [&](const std::string& name, const ojson& data, JsonFileForm form) {
    atomic_write_json(records / name, data, form);
    record("records/" + name, without_dir(testing::read_file(records / name)));
  };

  // A batch's task record.
  const fs::path ref = put("款式 1.jpg", "not read");
  GenerationTask task = {{"resume_key", "k1"},
                         {"prompt", "白底主图，“高清”"},
                         {"prompt_index", 1},
                         {"group_index", 2},
                         {"group_name", "款式"},
                         {"refs", {ref.string()}},
                         {"out_path", (dir / "out" / "款式_1.png").string()}};
  const std::string batch_id = batch::batch_id_at(identity_instant());
  written("task.json", {{"version", 2}, {"batch_id", batch_id}, {"task_snapshot", serialize_generation_tasks({task})}},
          JsonFileForm::automatic);
  written("index.json", batch::new_resume_index(batch::batch_file_name(batch_id), batch_id), JsonFileForm::readable);
  written("closed.json", batch::closed_resume_index(), JsonFileForm::compact);
  written("pending.json",
          batch::pending_download_entry("task-9", "https://example.com/r.png?sig=1", "款式_1", 1, identity_instant()),
          JsonFileForm::readable);

  // The progress texts.
  record("records/progress_running.txt",
         batch::progress_text(batch::STATUS_RUNNING, 4, 1, identity_instant(), "款式_1.png"));
  record("records/progress_stopped.txt", batch::progress_text(batch::STATUS_STOPPED, 4, 4, identity_instant()));
  record("records/progress_closed.txt", batch::closed_progress_text(identity_instant()));

  // A journal as it is kept: credentials dropped, keys in addresses masked.
  const ojson journal = {{"journal_id", "j-1"},
                         {"create_url", "https://relay.example.com/v1/images?key=sk-abcdefghijklmnop&x=1"},
                         {"headers", {{"Authorization", "Bearer sk-abcdefghijklmnop"}, {"Accept", "*/*"}}},
                         {"request", {{"prompt", "白底"}, {"n", 1}}},
                         {"api_key", "sk-abcdefghijklmnop"}};
  written("journal.json", strip_journal_secrets(journal), JsonFileForm::readable);

  // The registry of images generated from an input folder, its time taken out.
  const fs::path input = dir / "input";
  fs::create_directories(input);
  record_generated_output(input, input / "生成" / "b.png");
  record_generated_output(input, input / "生成" / "a.png");
  ojson registry = ojson::parse(testing::read_file(generated_output_registry_path(input)));
  ASSERT_TRUE(registry.contains("updated_at"));
  std::string registry_text = testing::read_file(generated_output_registry_path(input));
  registry_text = text::replace_all(registry_text, registry["updated_at"].get<std::string>(), "<time>");
  record("records/generated.json", without_dir(registry_text));
}

// Digests recorded from the tree before pictures became a library of their own
// and the ZIP writer went over libzip.
const std::map<std::string, std::string> kGolden = {
    {"mockups/package.zip", "b32ccd9fdae369a14a0734f599429b2bd0ff4215fc51e9c08eaf43eae03d78ce"},
    {"records/closed.json", "924b5abf031ef42f64197a1d11f4b292d42ff8084bb29f52fe399b512f5e0021"},
    {"records/generated.json", "78d2324c8449d34b1ff7c89543729ab6e713cca5602d20b5db78ef88bda69dfc"},
    {"records/index.json", "3902cd9785be1f7b26ac7be2ba464defec6103fddf564a3eb780e240125629d2"},
    {"records/journal.json", "324e1ee97f9741d0bc1cbe8e81dd19a3f8ab1fe9a3016623cda39d50eabb81ec"},
    {"records/pending.json", "13b521336c182f97481da510c4132ca32184b08b32f4c6129dff86c31e15c238"},
    {"records/progress_closed.txt", "59757aac130dad65e961266f0f440d24ec92f4b157c69461528d95932ba70612"},
    {"records/progress_running.txt", "d2c87d929122288d795e2cef947c8d616f3624a6c057d74ff8e57ead3886968d"},
    {"records/progress_stopped.txt", "410354ff0c31c76594591b211599682e579ee58d117a0f3536fcae57445c427c"},
    {"records/task.json", "4f18b4683612693d23f526d1f2865b23e8ecf8a3f3f5e2455b0bb3d6e6ee232d"},
    {"result/130x70.jpg", "2cc87858547e24321f28bbf0d204a08c75e02a74b5e3c3d5faa4c47889c889f2"},
    {"result/60x40.jpg", "2a454ebd4a166e74cb26a2e4890201f62545cd2da4b13e7201a214d3c2743851"},
    {"result/60x40.png", "254b68c5ff85f8210d83038f54727feecbc6b6db7fa5278c80950ee971297e82"},
    {"result/alpha.jpg", "bd01af439f206eaaf8c03ed68159e34cd8fcd7fd91fd13f5ddbded4e121984bd"},
    {"result/alpha.png", "0e6e94cc4cc4c53b165cc15d7a481bd2c80b38b2ba020ad43a9e6b8be5f83452"},
    {"result/auto.webp", "c3f45e426e87d68008f3ba43efec5daaf0d639b4eebfd908d32a7725250abb5c"},
    {"titles/photo.jpg", "7ff52070f0e6c8ae28a24b7c0bff3ca617d7346f818d910c97a9fbee454f4208"},
    {"titles/workbook.xlsx", "597c87a3f3e77f634b6df527b254c6500c1641125f8bb441ea1afb8ad92d6b99"},
    {"tools/format.bmp", "42075d7c7fcc873c2773c5b328328ab9ebad97ba6bbb723489bb1672bfbd5f97"},
    {"tools/format.jpg", "bf2ada951fd7595b6f59c2d1e703e77067327cf1a77c07210eb07ffc459c55e7"},
    {"tools/format.png", "17aeadaf5c5e369c0d43a891cc925afb774bc19913fe2a4e3b74bd793c657366"},
    {"tools/format.tiff", "45b91c51a60b427f7bd1318c9270206e6f23c1884374a937efb46bedef336286"},
    {"tools/format.webp", "affb3f7b4acc52fac6bf4c3129fb5663b313f9b1896bc897fca132c05105ff75"},
    {"tools/format_alpha.png", "0e6e94cc4cc4c53b165cc15d7a481bd2c80b38b2ba020ad43a9e6b8be5f83452"},
    {"tools/percent.png", "e1745255209652e9760924a68fdebedc02a7c2f41235276437ba1a347bd30c13"},
    {"tools/size.jpg", "97dff92da8941fe3612e01508b00c4b024b0104e453514197e424657cfea41e6"},
    {"tools/size_ratio.png", "26b3d3467e35474e891a323a5309d52f81861ce6a699e9f6193abe7d54212a98"},
    {"upload/fits.jpg", "1ad31dc7279a85d5f9ab997afe211ca1f5ca3f02b54faff4988464ade4ceecd3"},
    {"upload/shrunk.jpg", "60b43815251e9889f0ca9b0c7709b097c12daef9199bc42cab0a2a823463e64a"},
    {"zip/deflate.zip", "c77250c7d3d17a2ffe8bb83fd0e64ed9b8e2e08b2ad47af6f2d45f24d9410d2a"},
    {"zip/stored.zip", "dcc08a4d25f31815650ca35b2f29170159336f04ff0bb4b178905c408ff0093c"},
};

TEST_F(OutputIdentity, EveryOutputKeepsItsBytes) {
  make_pictures();
  make_archives();
  make_records();
  ASSERT_FALSE(HasFailure());

  std::string table;
  for (const auto& [name, digest] : made) table += fmt::format("    {{\"{}\", \"{}\"}},\n", name, digest);
  EXPECT_EQ(made, kGolden) << "the outputs now digest as:\n" << table;
}

// The comparison of archives lets the clock through and nothing else.
TEST_F(OutputIdentity, ZeroedArchivesDifferOnlyByTheirContent) {
  const auto archive = [](const std::string& second) {
    zip::MemoryWriter writer(zip::MemoryWriter::Method::deflate);
    writer.add("a.txt", "one");
    writer.add("b.txt", second);
    return writer.finish();
  };
  std::string later = archive("two");
  // The same archive written at another time: both time fields of both headers.
  for (const IdentityMember& m : identity_members(later)) {
    later[m.central_at + 12] ^= 0x21;
    later[m.local_at + 13] ^= 0x03;
    later[m.central_at + 4] = 0x3f;
    later[m.local_at + 4] = 10;
  }
  EXPECT_EQ(zero_writer_fields(later), zero_writer_fields(archive("two")));
  EXPECT_NE(zero_writer_fields(archive("twO")), zero_writer_fields(archive("two")));
  std::string other_system = archive("two");
  other_system[identity_members(other_system)[0].central_at + 5] = 0;
  EXPECT_NE(zero_writer_fields(other_system), zero_writer_fields(archive("two")));

  // A package whose manifest digest does not name its payload is refused.
  std::string package =
      mockups::make_ready(testing::raw_zip({{.name = "index.html", .data = mockups::fixtures::pages::kPage}}),
                          {{"id", "a"}, {"version", 1}}, "");
  EXPECT_NO_THROW(zero_package_fields(package));
  const IdentityMember payload = identity_members(package)[1];
  package[payload.data_at + payload.compressed - 3] ^= 1;
  EXPECT_ANY_THROW(zero_package_fields(package));
}

}  // namespace
}  // namespace kestrune
