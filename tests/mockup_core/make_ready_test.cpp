/*
 * Tests how make_ready() turns an author's page archive and some metadata into a finished package:
 * a zip holding a manifest, a nested zip with the adapted page, and a preview. The results are
 * opened with libzip, so that an error shared by the program's own writer and reader cannot hide,
 * and then also with the program's own readers and its import. Other tests cover the title rules,
 * which step reports a refusal when several could, and the time stamps of the members. The shared
 * page archive has a fixed member order, and several tests pick members by position.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "mockup_core/mockup_client.h"
#include "mockup_core/mockup_html.h"
#include "mockup_core/package_fixtures.h"
#include "mockup_core/page_archive.h"
#include "mockup_core/page_fixtures.h"

namespace kestrune::mockups {
namespace {

namespace fs = std::filesystem;
using fixtures::outcome;
using fixtures::pages::kPage;
using testing::RawZipEntry;

// One member, read out completely. `method` is the zip compression method; -1 is not one of
// libzip's methods and so marks a member that was never filled in.
struct Member {
  std::string name;
  int method = -1;
  std::string data;
  time_t mtime = 0;
};

// The archive's members as libzip reads them, an independent reader of what
// our writer made.
std::vector<Member> libzip_members(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads straight from `bytes`, which must
  // therefore outlive the archive. ZIP_CHECKCONS below asks for extra consistency checks on
  // opening.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    // Only a successful open takes over the source, so it is freed by hand here and nowhere else.
    zip_source_free(source);
    ADD_FAILURE() << "libzip cannot open the archive: " << zip_error_strerror(&error);
    return {};
  }
  std::vector<Member> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    // The data string is made as long as the unpacked member, so that zip_fread can fill it in
    // place.
    Member m{st.name, st.comp_method, std::string(st.size, '\0'), st.mtime};
    zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr);
    if (f) {
      EXPECT_EQ(zip_fread(f, m.data.data(), st.size), static_cast<zip_int64_t>(st.size));
      zip_fclose(f);
    }
    out.push_back(std::move(m));
  }
  // Closes the archive without writing anything back and releases the source along with it.
  zip_discard(archive);
  return out;
}

const std::string kCss = "body{color:red}\n";
// The length is given because the first byte is zero; without it the string would end there and be
// empty.
const std::string kBinary = std::string("\x00\x01\xFF\xFEpng", 7);

// A page with a byte-order mark, a title over two lines and two h1 elements.
const std::string kAuthorPage =
    "\xEF\xBB\xBF" + text::replace_all(kPage, "<title>T</title></head>\n<body>\n",
                                       "<title>旧\n标题</title></head>\n<body>\n<h1>旧</h1><h1>第二</h1>\n");

// Mixes what a real archive may hold: a folder entry, a deflated member among stored ones, binary
// data and a name outside ASCII. The folder entry comes first and is dropped from the payload, so
// index.html moves from position 2 to 1.
std::string page_archive(const std::string& page = kAuthorPage) {
  return testing::raw_zip({testing::raw_zip_directory("assets/"),
                           {.name = "assets/style.css", .data = kCss, .deflate = true},
                           {.name = "index.html", .data = page},
                           {.name = "data.bin", .data = kBinary},
                           {.name = "素材/说明.txt", .data = "说明", .flags = 0x0800}});
}

// The title holds characters that HTML must escape, and also $1 and \0, which a pattern
// replacement could mistake for group references. "format" and "payload_sha256" are false on
// purpose: make_ready() has to put its own values in their place.
const ojson kMetadata = {{"id", "cloth_01"}, {"version", 3}, {"title", "圆桌 & <布> \"新\" 's $1 \\0"},
                         {"group", "圆桌布"}, {"notes", "第一版"}, {"format", "other"}, {"payload_sha256", "x"}};

class MakeReadyTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("LOCALAPPDATA", (dir_ / "local").string()); }
  // The page member of a package's payload.
  static std::string packaged_page(const std::string& package) {
    // The payload is the second member of the package, and the page is the second member of the
    // payload. The latter holds only for archives built by page_archive(). The inner result lives
    // until the whole expression ends, so the outer call reads valid bytes.
    const auto payload = libzip_members(libzip_members(package).at(1).data);
    return payload.at(1).data;
  }

  testing::TempDir dir_;
  testing::EnvGuard env_;
};

TEST_F(MakeReadyTest, ThePackageHoldsTheManifestThePayloadAndThePreviewInOrder) {
  const std::string package = make_ready(page_archive(), kMetadata, fixtures::kPreview);
  const auto members = libzip_members(package);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "manifest.json");
  EXPECT_EQ(members[1].name, "template.xwtemplate");
  EXPECT_EQ(members[2].name, "preview.jpg");
  for (const Member& m : members) EXPECT_EQ(m.method, ZIP_CM_STORE) << m.name;
  EXPECT_EQ(members[2].data, fixtures::kPreview);

  const std::string& payload = members[1].data;
  // Compared as text, not as JSON, so the order of the keys, the blanks after colons and commas
  // and the unescaped Chinese characters are all fixed. The digest covers the payload exactly as
  // it is stored.
  EXPECT_EQ(members[0].data,
            "{\"id\": \"cloth_01\", \"version\": 3, \"title\": \"圆桌 & <布> \\\"新\\\" 's $1 \\\\0\", \"group\": "
            "\"圆桌布\", \"notes\": \"第一版\", \"format\": \"qvrn-ready-template-v2\", \"payload_sha256\": \"" +
                testing::sha256_hex_of(payload) + "\"}");

  // The payload: the same names in the same order, no folder entry, every
  // member deflated, only the page changed.
  const auto files = libzip_members(payload);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].name, "assets/style.css");
  EXPECT_EQ(files[1].name, "index.html");
  EXPECT_EQ(files[2].name, "data.bin");
  EXPECT_EQ(files[3].name, "素材/说明.txt");
  EXPECT_EQ(files[3].data, "说明");
  for (const Member& m : files) EXPECT_EQ(m.method, ZIP_CM_DEFLATE) << m.name;
  EXPECT_EQ(files[0].data, kCss);
  EXPECT_EQ(files[2].data, kBinary);
  // The program's own inspection must also accept the payload and name its single page.
  EXPECT_EQ(inspect_zip(payload), "index.html");
}

TEST_F(MakeReadyTest, ThePageIsAdaptedForTheDarkThemeAndTitledFromTheMetadata) {
  const std::string page = packaged_page(make_ready(page_archive(), kMetadata, fixtures::kPreview));
  // The title as HTML text: the quotes and the apostrophe are escaped too, while $1 and \0 stand
  // unchanged.
  const std::string title = "圆桌 &amp; &lt;布&gt; &quot;新&quot; &#x27;s $1 \\0";
  EXPECT_EQ(page.substr(0, 3), "<!d");  // the byte-order mark is gone
  EXPECT_NE(page.find("<title>" + title + "</title>"), std::string::npos);
  // Only the first h1 takes the title; the second keeps the author's words.
  EXPECT_NE(page.find("<h1>" + title + "</h1><h1>第二</h1>"), std::string::npos);
  // The character stood in both the old title and the first h1, so its absence shows that both
  // were replaced.
  EXPECT_EQ(page.find("旧"), std::string::npos);
  EXPECT_NE(page.find(std::string("<head><meta name=\"qvrn-template-api\" content=\"1\">") + std::string(CSP_META)),
            std::string::npos);
  EXPECT_NE(page.find("<html lang=\"zh-CN\" data-xw-theme=\"dark\">"), std::string::npos);
  EXPECT_NE(page.find("worker.onmessage=async e=>"), std::string::npos);
}

TEST_F(MakeReadyTest, TitleRules) {
  struct Case {
    const char* name;
    ojson title;  // null: no "title" entry
    std::string page_title, manifest_title;
  };
  // Page and manifest treat the title differently. Without one, the page gets a default while the
  // manifest says "". An empty title stays empty in both. The number 12 becomes text on the page
  // but remains a number in the manifest.
  const std::vector<Case> cases = {
      {"none", nullptr, "模版", ""},
      {"empty", "", "", ""},
      {"a number", 12, "12", "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ojson metadata = {{"id", "a"}, {"version", 1}};
    if (!c.title.is_null()) metadata["title"] = c.title;
    const std::string package = make_ready(page_archive(), metadata, "");
    const std::string page = packaged_page(package);
    EXPECT_NE(page.find("<title>" + c.page_title + "</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>" + c.page_title + "</h1>"), std::string::npos);
    const ojson manifest = ojson::parse(libzip_members(package).at(0).data);
    EXPECT_EQ(manifest["title"], c.title.is_null() ? ojson("") : c.title);
    EXPECT_EQ(manifest["group"], "");
    EXPECT_EQ(manifest["notes"], "");
  }
  // Tags with attributes or in capitals are not the title's; without a head
  // there is no marker.
  const std::string odd = text::replace_all(
      text::replace_all(kPage, "<head><title>T</title></head>", "<TITLE>T</TITLE>"), "<body>",
      "<body><h1 class=\"x\">H</h1>");
  const std::string page = packaged_page(make_ready(page_archive(odd), {{"id", "a"}, {"version", 1}}, ""));
  EXPECT_NE(page.find("<TITLE>T</TITLE>"), std::string::npos);
  EXPECT_NE(page.find("<h1 class=\"x\">H</h1>"), std::string::npos);
  EXPECT_EQ(page.find("qvrn-template-api"), std::string::npos);
  // With no plain title or h1 tag to fill, the default title must not turn up anywhere in the
  // page.
  EXPECT_EQ(page.find("模版"), std::string::npos);
}

TEST_F(MakeReadyTest, ThePackagePassesTheReadersOfTemplatePackages) {
  const std::string package = make_ready(page_archive(), kMetadata, fixtures::kPreview);
  const fs::path file = dir_ / "made.zip";
  testing::write_file(file, package);
  const ReadyPackage ready = read_ready(file);
  EXPECT_EQ(ready.manifest, ojson::parse(libzip_members(package).at(0).data));
  EXPECT_EQ(ready.preview, fixtures::kPreview);
  EXPECT_EQ(payload_sha256(file), ready.manifest["payload_sha256"]);

  // The item's digest covers the whole package, unlike the manifest's, which covers only the
  // payload.
  const ojson item = {{"id", "cloth_01"}, {"version", 3}, {"sha256", testing::sha256_hex_of(package)},
                      {"size", package.size()}};
  const fs::path installed = import_template_package(file, cache_root(), item);
  EXPECT_EQ(testing::read_file(installed), package);

  // Versions that convert but are no valid package version make packages the
  // reader refuses.
  for (const ojson& version : {ojson("7"), ojson(2.5), ojson(0)}) {
    // The manifest keeps the version just as it was given: "7" stays a string and 2.5 is not cut
    // to 2. So make_ready() succeeds, and it is read_ready() that refuses the result.
    ojson metadata = kMetadata;
    metadata["version"] = version;
    const std::string made = make_ready(page_archive(), metadata, "");
    EXPECT_EQ(ojson::parse(libzip_members(made).at(0).data)["version"], version);
    testing::write_file(file, made);
    EXPECT_EQ(outcome([&] { read_ready(file); }), MSG_VERSION) << version;
  }
}

TEST_F(MakeReadyTest, RefusalsComeFromTheStepThatRefused) {
  // Returns a changed copy of the metadata. A discarded value asks for the key to be removed,
  // since null has to remain usable as an ordinary value: the version table below passes it.
  auto with = [](ojson metadata, const char* key, ojson value) {
    if (value.is_discarded())
      metadata.erase(key);
    else
      metadata[key] = std::move(value);
    return metadata;
  };
  const ojson gone(ojson::value_t::discarded);
  const std::string good = page_archive();
  // The checksum is written as 1 whatever the data, so the archive opens but reading the page
  // fails.
  const std::string bad_crc_page = testing::raw_zip({{.name = "index.html", .data = kAuthorPage, .crc = 1u}});
  struct Case {
    const char* name;
    std::string raw;
    ojson metadata;
    std::string outcome;
  };
  // The rows also fix the order of the checks: with both a bad id and a page adapted before, the
  // page is reported, so the metadata is looked at later. The ending .HTML counts as a page as
  // well, which makes two in the first row.
  const std::vector<Case> cases = {
      {"two pages", testing::raw_zip({{.name = "a.html", .data = kPage}, {.name = "b.HTML", .data = kPage}}),
       kMetadata, MSG_ONE_PAGE},
      {"unsafe path", testing::raw_zip({{.name = "index.html", .data = kPage}, {.name = "../x", .data = "x"}}),
       kMetadata, MSG_UNSAFE_PATH},
      {"not a zip", "plain text", kMetadata, "<archive>"},
      {"damaged page", bad_crc_page, kMetadata, "<archive>"},
      {"page not UTF-8", page_archive(kPage + "\xC0\xAF"), kMetadata, "<error>"},
      {"page adapted before", page_archive(adapt_html(kPage)), kMetadata, MSG_PAGE_FORMAT},
      {"external script", page_archive(kPage + "<script src=a.js>"), kMetadata, MSG_NOT_SELF_CONTAINED},
      {"no id", good, with(kMetadata, "id", gone), "<missing field>"},
      {"no version", good, with(kMetadata, "version", gone), "<missing field>"},
      {"bad id", good, with(kMetadata, "id", "a b"), MSG_BAD_ID},
      {"bad id and bad page", page_archive(adapt_html(kPage)), with(kMetadata, "id", "a b"), MSG_PAGE_FORMAT},
      {"metadata not an object", good, ojson::array({1}), "<type>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome([&] { make_ready(c.raw, c.metadata, ""); }), c.outcome) << c.name;

  // Versions: what int() takes passes, the rest fails.
  const std::vector<std::pair<ojson, bool>> versions = {
      {3, true},         {-2, true},       {2.7, true},  {true, true},     {" -4 ", true}, {"+12", true},
      {"", false},       {"2.5", false},   {"x", false}, {nullptr, false}, {ojson::array(), false},
      {ojson::object(), false}};
  for (const auto& [version, passes] : versions)
    EXPECT_EQ(outcome([&] { make_ready(good, with(kMetadata, "version", version), ""); }), passes ? "" : "<type>")
        << version;
}

TEST_F(MakeReadyTest, EveryMemberCarriesTheLocalTimeOfWriting) {
  // The two readings enclose the writing. A stamp can lie slightly before the first of them: a
  // member written at second 7 is stored as 6.
  const time_t before = time(nullptr);
  const std::string package = make_ready(page_archive(), kMetadata, fixtures::kPreview);
  const time_t after = time(nullptr);
  // The members of the payload are added to those of the package, 3 + 4 = 7, so both layers are
  // checked. The inner list is complete before the first push_back, so growing `members` cannot
  // disturb the loop.
  auto members = libzip_members(package);
  for (const Member& m : libzip_members(members.at(1).data)) members.push_back(m);
  for (const Member& m : members) {
    // DOS times count in steps of two seconds.
    EXPECT_GE(m.mtime, before - 2) << m.name;
    EXPECT_LE(m.mtime, after) << m.name;
  }
}

}  // namespace
}  // namespace kestrune::mockups
