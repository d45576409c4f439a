/*
 * Runs import, listing and cover setting against a template folder inside a temporary directory.
 * Import puts a picked archive there under its SHA-256 digest, with a cover picture beside it, and
 * enters both in catalog.json; listing reads that file back and fills in missing covers; set_cover
 * exchanges a cover. The tests look at the folder as well as at the results: a snapshot taken
 * before a failing call must equal the one after it. The path in LOCALAPPDATA has to be set before
 * the cache folder is asked for.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "images/image_fixtures.h"
#include "mockup_core/mockup_client.h"
#include "mockup_core/package_fixtures.h"
#include "mockup_core/page_archive.h"
#include "mockup_core/personal_templates.h"

namespace kestrune::mockups {
namespace {

namespace fs = std::filesystem;
using fixtures::outcome;
using testing::RawZipEntry;

std::string digest_of(const std::string& bytes) { return testing::sha256_hex_of(bytes); }

// A template package whose preview is a real picture.
std::string ready_package(const std::string& id, const std::string& payload, const std::string& preview,
                          ojson extra = ojson::object()) {
  ojson manifest = fixtures::manifest_for(id, 2, payload);
  // An extra key that the manifest already has replaces its value. The payload digest is computed
  // from the payload given, so the package is consistent unless `extra` changes it.
  for (auto& [k, v] : extra.items()) manifest[k] = v;
  return testing::raw_zip(fixtures::package_entries(manifest.dump(), payload, preview));
}

std::string archive_with_page(std::vector<RawZipEntry> extra = {}) {
  // The page comes first and the extras keep their order, which matters where several previews
  // compete.
  extra.insert(extra.begin(), RawZipEntry{.name = "index.html", .data = "<html>套图</html>"});
  return testing::raw_zip(extra);
}

class PersonalTemplatesTest : public ::testing::Test {
 protected:
  // The order counts: the variable is redirected first, then the base is read, then the machine's
  // folder is derived from it and created.
  void SetUp() override {
    env_.set("LOCALAPPDATA", (dir_ / "local").string());
    base_ = cache_root();
    root_ = local_root(base_, "machine-1");
    preview_ = testing::jpeg_of(testing::photo(64, 48));
  }
  // A picked file of these bytes under this name, outside the folder.
  fs::path picked(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    testing::write_file(p, bytes);
    return p;
  }
  // Writes the text as it is, so a test can also store a broken list.
  void write_list(const std::string& text) { testing::write_file(root_ / "catalog.json", text); }
  std::string list_text() { return testing::read_file(root_ / "catalog.json"); }

  // Members are destroyed in reverse order, so env_ is gone before the directory it pointed into.
  testing::TempDir dir_;
  testing::EnvGuard env_;
  fs::path base_, root_;
  std::string preview_;
};

TEST_F(PersonalTemplatesTest, EachMachineHasItsOwnFolderNamedByItsUpperCasedIdentifier) {
  // The name is the first 24 hex digits of the digest of the upper-cased identifier, so
  // "machine-1" and "Machine-1" share a folder.
  const fs::path expected = base_ / "个人定制模板" / digest_of("MACHINE-1").substr(0, 24);
  EXPECT_EQ(root_, expected);
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_EQ(local_root(base_, "Machine-1"), root_);  // and an existing folder is fine
  EXPECT_NE(local_root(base_, "machine-2"), root_);
  // Upper-casing follows Unicode, where one "ß" becomes "SS"; a conversion of ASCII letters alone
  // would give another digest and so another folder.
  EXPECT_EQ(local_root(base_, "straße").filename(), digest_of("STRASSE").substr(0, 24));
  // The base must be the cache folder; any directory will not do.
  EXPECT_EQ(outcome([&] { local_root(dir_.path(), "m"); }), MSG_SYSTEM_DRIVE);
  testing::write_file(base_ / "个人定制模板" / digest_of("BLOCKED").substr(0, 24), "a file where the folder goes");
  EXPECT_EQ(outcome([&] { local_root(base_, "blocked"); }), "<file>");
  EXPECT_TRUE(load_items(root_).empty());
  EXPECT_FALSE(fs::exists(root_ / "catalog.json"));  // listing never writes the list
}

TEST_F(PersonalTemplatesTest, ABadElementIsLeftOutAloneAndAByteOrderMarkIsAccepted) {
  // The names have the form of a digest but do not match the contents, so the accepted items below
  // also show that listing does not compare the two.
  const std::string a(64, 'a'), b(64, 'b');
  testing::write_file(root_ / (a + ".xwtemplate"), "pkg a");
  testing::write_file(root_ / (b + ".xwtemplate"), "pkg b");
  fs::create_directories(root_ / "sub");
  testing::write_file(root_ / "sub" / (b + ".xwtemplate"), "nested");
  const fs::path other = local_root(base_, "machine-2");
  testing::write_file(other / (b + ".xwtemplate"), "elsewhere");
  auto item = [](const std::string& digest, const fs::path& path) {
    return ojson{{"id", "x"}, {"personal_format", "html_zip"}, {"sha256", digest}, {"local_path", path.string()},
                 {"custom", {1, 2}}};
  };
  // Two elements survive: the one for `a` and the last, whose path leads through "." into the same
  // folder. The others fail alone: values that are no objects, a path that is a number, a missing
  // or malformed digest, a file that is gone, and files in a subfolder or in another machine's
  // folder.
  ojson list = ojson::array({3, "text", nullptr, ojson::array(), item(a, root_ / (a + ".xwtemplate")),
                             ojson{{"local_path", 12}, {"sha256", b}},
                             ojson{{"local_path", (root_ / (b + ".xwtemplate")).string()}},
                             item("../../../outside", root_ / (b + ".xwtemplate")),
                             item(b, root_ / "gone.xwtemplate"), item(b, root_ / "sub" / (b + ".xwtemplate")),
                             item(b, other / (b + ".xwtemplate")), item(b, root_ / "." / (b + ".xwtemplate"))});
  write_list("\xEF\xBB\xBF" + list.dump());
  const auto items = load_items(root_);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], item(a, root_ / (a + ".xwtemplate")));  // kept whole, unknown keys too
  EXPECT_EQ(items[1]["sha256"], b);

  // Cut-off text, an object, a plain string and a second byte-order mark each give an empty list
  // instead of an error.
  for (const char* broken : {"[{\"local_path\": ", "{\"items\": []}", "\"text\"", "\xEF\xBB\xBF\xEF\xBB\xBF[]"}) {
    write_list(broken);
    EXPECT_TRUE(load_items(root_).empty()) << broken;
  }
}

TEST_F(PersonalTemplatesTest, ListingMakesMissingPackageCoversOnceAndTrustsOnlyTheFoldersOwnCoverPath) {
  const std::string good = ready_package("tpl_a", "payload a", preview_);
  // A fourth member makes this no valid package, although the three expected ones are in order.
  const std::string four = testing::raw_zip([&] {
    auto entries = fixtures::package_entries(fixtures::manifest_for("tpl_b", 1, "p").dump(), "p", preview_);
    entries.push_back({.name = "fourth.txt"});
    return entries;
  }());
  const std::string not_zip = "not a zip at all";
  std::vector<std::string> files = {good, four, not_zip, archive_with_page()};
  ojson list = ojson::array();
  // The index decides the kind: 0 is a good package, 1 has four members, 2 is no archive, and 3 is
  // a page archive whose stored cover path points outside the folder.
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string digest = digest_of(files[i]);
    testing::write_file(root_ / (digest + ".xwtemplate"), files[i]);
    list.push_back({{"id", fmt::format("t{}", i)},
                    {"personal_format", i < 3 ? "encrypted" : "html_zip"},
                    {"sha256", digest},
                    {"local_path", (root_ / (digest + ".xwtemplate")).string()},
                    {"local_image", i == 3 ? "/etc/passwd" : ""}});
  }
  write_list(list.dump());
  const fs::path cover = root_ / (digest_of(good) + ".preview.png");

  const auto items = load_items(root_);
  ASSERT_EQ(items.size(), 4u);  // the packages whose cover cannot be made stay listed
  EXPECT_EQ(items[0]["local_image"], cover.string());
  const vips::VImage made = testing::load(testing::read_file(cover));
  // The preview is 64 by 48, so its longer side grows to 1000 and the other to 48 * 1000 / 64 =
  // 750.
  EXPECT_EQ(made.width(), 1000);
  EXPECT_EQ(made.height(), 750);
  EXPECT_EQ(made.bands(), 3);
  // Two covers could not be made. The fourth item is a page archive, for which listing makes none,
  // and its foreign path is emptied.
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(items[i]["local_image"], "") << i;
  // Only the one package cover was made, and no temporary file is left.
  size_t files_now = 0;
  for (const auto& e : fs::directory_iterator(root_)) files_now += e.is_regular_file() ? 1 : 0;
  // Four archives, one cover and the list itself.
  EXPECT_EQ(files_now, 4u + 1u + 1u);

  // A cover that exists is never made again, whatever it holds.
  testing::write_file(cover, "kept as it is");
  EXPECT_EQ(load_items(root_)[0]["local_image"], cover.string());
  EXPECT_EQ(testing::read_file(cover), "kept as it is");
  // A stored cover path that is the folder's own stays while the file is missing.
  fs::remove(cover);
  // As a page archive the item gets no new cover, so the path that comes back can only be the
  // stored one.
  list[0]["personal_format"] = "html_zip";
  list[0]["local_image"] = cover.string();
  write_list(list.dump());
  EXPECT_EQ(load_items(root_)[0]["local_image"], cover.string());
  EXPECT_FALSE(fs::exists(cover));
}

TEST_F(PersonalTemplatesTest, CoverSizesFitTheLongerSideToOneThousand) {
  struct Case {
    int w, h, out_w, out_h;
  };
  // Small pictures are enlarged as well. An exact half goes to the even number: 3 * 1000 / 16 =
  // 187.5 gives 188, while 5 * 1000 / 16 = 312.5 gives 312. A side never falls to 0: 1 by 3000
  // would give 0.33 and is held at 1.
  for (const Case& c : {Case{500, 250, 1000, 500}, Case{3000, 4000, 750, 1000}, Case{1000, 1000, 1000, 1000},
                        Case{200, 100, 1000, 500}, Case{16, 3, 1000, 188}, Case{16, 5, 1000, 312},
                        Case{1, 3000, 1, 1000}, Case{7, 7, 1000, 1000}}) {
    const auto [w, h] = cover_size(c.w, c.h);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.out_w, c.out_h)) << c.w << "x" << c.h;
  }
}

TEST_F(PersonalTemplatesTest, SetCoverTurnsUprightDropsAlphaAndRefusesHugeHeadersBeforeDecoding) {
  // No package file is written for this item, so setting a cover does not depend on one being
  // there.
  const std::string digest(64, 'c');
  const ojson item{{"sha256", digest}, {"local_path", (root_ / (digest + ".xwtemplate")).string()}};
  const fs::path cover = root_ / (digest + ".preview.png");
  auto cover_of = [&](const std::string& name, const std::string& bytes) {
    return set_cover(item, picked(name, bytes));
  };

  // Red left half, blue right half, stored sideways: orientation 6 turns it a
  // quarter clockwise, so red comes out on top.
  const vips::VImage sideways = testing::solid(100, 50, {255, 0, 0})
          .insert(testing::solid(100, 50, {0, 0, 255}), 100, 0, vips::VImage::option()->set("expand", true));
  EXPECT_EQ(cover_of("turned.jpg", testing::jpeg_with_orientation(sideways, 6)), cover.string());
  vips::VImage made = testing::load(testing::read_file(cover));
  // Stored as 200 by 50, the picture stands upright as 50 by 200 and then grows to 250 by 1000.
  // Without the turn it would be 1000 by 250.
  EXPECT_EQ(made.width(), 250);
  EXPECT_EQ(made.height(), 1000);
  // JPEG colours are not exact, so the test asks for a strong red near the top and a strong blue
  // near the bottom.
  EXPECT_GT(testing::pixel(made, 125, 100)[0], 200);
  EXPECT_GT(testing::pixel(made, 125, 900)[2], 200);

  cover_of("alpha.png", testing::png_of(testing::solid(30, 40, {10, 200, 30, 0})));
  const std::string png = testing::read_file(cover);
  // Colour type 2 is RGB without an alpha channel.
  EXPECT_EQ(testing::png_colour_type(png), 2);
  EXPECT_EQ(testing::png_bit_depth(png), 8);
  made = testing::load(png);
  EXPECT_EQ(made.width(), 750);
  EXPECT_EQ(made.height(), 1000);
  // The source is fully transparent, so blending it onto a background would have lost this colour.
  EXPECT_EQ(testing::pixel(made, 300, 500), (std::vector<int>{10, 200, 30}));  // dropped, not blended

  // The current cover itself may be the new picture.
  EXPECT_EQ(set_cover(item, cover), cover.string());
  EXPECT_EQ(testing::load(testing::read_file(cover)).width(), 750);

  // Refusals and failures leave the old cover and no temporary file.
  const std::string before = testing::read_file(cover);
  struct Refusal {
    std::string name, bytes, result;
  };
  // The first two files only claim their size, so the refusal has to come from the header. 100000
  // by 100000 is ten thousand million pixels, more than 32 bits can count.
  for (const Refusal& r : {Refusal{"huge.png", testing::png_claiming(10000, 8001), MSG_COVER_TOO_LARGE},
                           Refusal{"vast.png", testing::png_claiming(100000, 100000), MSG_COVER_TOO_LARGE},
                           Refusal{"broken.png", "\x89PNG\r\n\x1a\n broken", "<error>"}}) {
    EXPECT_EQ(outcome([&] { cover_of(r.name, r.bytes); }), r.result) << r.name;
    EXPECT_EQ(testing::read_file(cover), before);
  }
  // The cover is the one file in the folder, so no attempt left anything beside it.
  EXPECT_EQ(fixtures::snapshot(root_).size(), 1u);
  EXPECT_EQ(outcome([&] { set_cover(item, dir_ / "missing.png"); }), "<file>");
  EXPECT_EQ(outcome([&] { set_cover(ojson{{"local_path", item["local_path"]}}, cover); }), "<missing field>");
  EXPECT_EQ(outcome([&] { set_cover(ojson{{"sha256", 5}, {"local_path", "x"}}, cover); }), "<type>");
  // The digest becomes part of the cover's file name, so a value that is not one must be refused
  // before a path is built from it.
  EXPECT_EQ(outcome([&] { set_cover(ojson{{"sha256", "../../escape"}, {"local_path", item["local_path"]}}, cover); }),
            MSG_ITEM_INCOMPLETE);
}


TEST_F(PersonalTemplatesTest, ImportKeepsAReadyPackageByteForByteAndListsItLast) {
  const std::string package = ready_package("tpl_a", "sealed payload", preview_, {{"extra", "kept"}});
  const std::string digest = digest_of(package);
  // The title comes from the picked file's name without its last extension, so ".v2" stays. It
  // replaces the manifest's own title, and the group is replaced too.
  const ojson item = import_package(picked("夏季桌布.v2.zip", package), root_);
  const fs::path target = root_ / (digest + ".xwtemplate");
  const fs::path cover = root_ / (digest + ".preview.png");
  // The manifest's keys stay, the unknown "extra" among them, and the item's own keys are added.
  // Doubled braces are how fmt writes a single one.
  EXPECT_EQ(item, ojson::parse(fmt::format(R"({{"format": "qvrn-ready-template-v2", "id": "tpl_a", "version": 2,
      "title": "夏季桌布.v2", "group": "我的定制模板", "notes": "", "payload_sha256": "{}", "extra": "kept",
      "personal_format": "encrypted", "product": "我的定制模板", "sha256": "{}", "size": {}, "personal": true,
      "local_path": "{}", "preview": "", "local_image": "{}"}})",
                                           digest_of("sealed payload"), digest, package.size(), target.string(),
                                           cover.string())));
  EXPECT_EQ(testing::read_file(target), package);
  EXPECT_EQ(testing::load(testing::read_file(cover)).width(), 1000);
  // The list: one compact line, non-ASCII as itself, no byte-order mark or final break.
  // Python's own writer, given what its reader takes from the list, gives back the same bytes.
  const auto python = testing::run_program(
      {"/usr/bin/python3", "-c",
       "import json,sys; t=open(sys.argv[1],encoding='utf-8').read(); print(json.dumps(json.loads(t),ensure_ascii=False)==t)",
       (root_ / "catalog.json").string()});
  EXPECT_EQ(python.output, "True\n");
  EXPECT_EQ(list_text().substr(0, 12), "[{\"format\": ");
  EXPECT_NE(list_text().find("\"group\": \"我的定制模板\", "), std::string::npos);
  EXPECT_EQ(list_text().find('\n'), std::string::npos);
  EXPECT_EQ(load_items(root_), std::vector<ojson>{item});

  // A page archive next: listed after it, with the cover found inside it.
  const std::string page = archive_with_page({{.name = "preview.jpg", .data = std::string(MAX_PREVIEW_BYTES + 1, 'x')},
                                         {.name = "cover.png", .data = testing::png_of(testing::photo(40, 80))}});
  const ojson second = import_package(picked("页面套图.zip", page), root_);
  const std::string page_digest = digest_of(page);
  // A page archive has no manifest to take an id from, so the id is derived from its digest and
  // stays the same when the file is imported again.
  EXPECT_EQ(second["id"], "private_" + page_digest.substr(0, 24));
  EXPECT_EQ(second["version"], 1);
  EXPECT_EQ(second["personal_format"], "html_zip");
  EXPECT_EQ(second["title"], "页面套图");
  EXPECT_EQ(second["local_image"], (root_ / (page_digest + ".preview.png")).string());
  EXPECT_EQ(testing::load(testing::read_file(root_ / (page_digest + ".preview.png"))).height(), 1000);
  const auto listed = load_items(root_);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1], second);

  // The first package again under another name: one item, now last, with the new title.
  const ojson again = import_package(picked("改名.zip", package), root_);
  const auto relisted = load_items(root_);
  // The digest identifies an item: the old entry is taken out and the new one put at the end, so
  // the list does not grow.
  ASSERT_EQ(relisted.size(), 2u);
  EXPECT_EQ(relisted[0]["sha256"], page_digest);
  EXPECT_EQ(relisted[1]["title"], "改名");
  // Looks for names that begin with ".import_", since rfind with position 0 can match only at the
  // start.
  size_t temporaries = 0;
  for (const auto& e : fs::directory_iterator(root_))
    temporaries += e.path().filename().string().rfind(".import_", 0) == 0 ? 1 : 0;
  EXPECT_EQ(temporaries, 0u);
}

TEST_F(PersonalTemplatesTest, APageArchiveTakesOnlyAReadablePreviewAndKeepsAnEarlierCover) {
  // An empty preview.jpg is the preview: no cover, although cover.png follows.
  const std::string empty_preview =
      archive_with_page({{.name = "preview.jpg"}, {.name = "cover.png", .data = testing::png_of(testing::photo(8, 8))}});
  // The import itself succeeds; the empty string says that there is no cover.
  EXPECT_EQ(import_package(picked("a.zip", empty_preview), root_)["local_image"], "");
  // Without a preview an earlier cover of the same file stays and is listed.
  const std::string plain = archive_with_page();
  const fs::path cover = root_ / (digest_of(plain) + ".preview.png");
  // These bytes are no picture, so the import evidently asks only whether the file exists.
  testing::write_file(cover, "an earlier cover");
  EXPECT_EQ(import_package(picked("b.zip", plain), root_)["local_image"], cover.string());
  EXPECT_EQ(testing::read_file(cover), "an earlier cover");
  // "manifest.json" alone does not make a package: it is a page archive, judged as one.
  const std::string manifest_only = archive_with_page({{.name = "manifest.json", .data = "{}"}});
  EXPECT_EQ(import_package(picked("c.zip", manifest_only), root_)["personal_format"], "html_zip");
}

TEST_F(PersonalTemplatesTest, RefusedFilesLeaveTheFolderAsItWas) {
  // Gives the folder a package, a cover and a list first, so that damage to any of them would show
  // in the snapshots.
  import_package(picked("first.zip", ready_package("tpl_a", "p", preview_)), root_);
  const auto before = fixtures::snapshot(root_);
  // All three package members are present, so this is judged as a package and fails on the extra
  // one, instead of passing as a page archive because of page.html.
  auto four_members = fixtures::package_entries(fixtures::manifest_for("tpl_b", 1, "p").dump(), "p", preview_);
  four_members.push_back({.name = "page.html"});
  // The manifest carries the digest of this payload, while the archive built below holds a
  // different one.
  ojson lying = fixtures::manifest_for("tpl_c", 1, "the real payload");
  struct Case {
    std::string name, bytes, result;
  };
  const std::vector<Case> cases = {
      {"digest.zip",
       testing::raw_zip(fixtures::package_entries(lying.dump(), "another payload", preview_)),
       MSG_PAYLOAD_MISMATCH},
      {"four.zip", testing::raw_zip(four_members), MSG_NOT_A_PACKAGE},
      {"no-page.zip", testing::raw_zip({{.name = "a.css"}}), MSG_ONE_PAGE},
      {"escape.zip", archive_with_page({{.name = "../../x.html.css"}}), MSG_UNSAFE_PATH},
      {"link.zip", archive_with_page({testing::raw_zip_link("a.css", "/etc")}), MSG_UNSAFE_PATH},
      {"bomb.zip", archive_with_page({{.name = "b.css", .data = "x", .declared_size = 400000}}), MSG_RATIO},
      {"not-zip.zip", "plain text", "<archive>"},
      {"bad-preview.zip", archive_with_page({{.name = "preview.png", .data = "\x89PNG\r\n\x1a\n cut"}}), "<error>"},
      {"bad-package-preview.zip", ready_package("tpl_d", "p", "not a picture"), "<error>"},
  };
  // The snapshot is compared after each case, so a file left behind is blamed on the import that
  // left it.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { import_package(picked(c.name, c.bytes), root_); }), c.result) << c.name;
    EXPECT_EQ(fixtures::snapshot(root_), before) << c.name;
  }
  EXPECT_EQ(outcome([&] { import_package(dir_ / "missing.zip", root_); }), "<file>");
  EXPECT_EQ(fixtures::snapshot(root_), before);
}

// A template's preview is decoded under a cover's bound, shrunk as it loads:
// a few dozen bytes declaring a huge picture refuse the import with a sentence
// naming the file, the member and the size, and write nothing; a preview at
// the bound still makes its cover, and a listing makes none from one above it.
TEST_F(PersonalTemplatesTest, APreviewBeyondACoversBoundIsRefusedNamingIt) {
  import_package(picked("first.zip", ready_package("tpl_a", "p", preview_)), root_);
  const auto before = fixtures::snapshot(root_);
  // Declares 10537 * 16896 = 178033152 pixels, more than ten times the bound of 16777216.
  const std::string bomb = testing::gif_declaring(10537, 16896, {{.width = 10537, .height = 16896}});
  ASSERT_LT(bomb.size(), 100u);
  struct Case {
    std::string file, bytes, member, size;
  };
  // The member is named as it is stored, even where a preview.jpg holds a GIF or a PNG. The last
  // case is the closest: 4097 * 4096 = 16781312, just 4096 pixels too many.
  const std::vector<Case> cases = {
      {"炸弹.zip", ready_package("tpl_g", "p", bomb), "preview.jpg", "10537×16896"},
      {"巨图.zip", ready_package("tpl_h", "p", testing::png_claiming(13000, 13000)), "preview.jpg", "13000×13000"},
      {"页面.zip", archive_with_page({{.name = "preview.jpg", .data = bomb}}), "preview.jpg", "10537×16896"},
      {"封面.zip", archive_with_page({{.name = "cover.png", .data = testing::png_claiming(4097, 4096)}}), "cover.png",
       "4097×4096"},
  };
  for (const Case& c : cases) {
    const std::string expected = fmt::format(
        "“{}”中的预览图 {} 过大：图片声明的尺寸为 {} 像素，超出可处理的范围。模板封面最多 16777216 像素（4096×4096）。",
        c.file, c.member, c.size);
    EXPECT_EQ(outcome([&] { import_package(picked(c.file, c.bytes), root_); }), expected) << c.file;
    EXPECT_EQ(fixtures::snapshot(root_), before) << c.file;
  }

  // 4096 * 4096 is exactly 16777216, so this preview lies on the bound and must pass.
  const std::string largest = ready_package("tpl_i", "p", testing::jpeg_of(testing::solid(4096, 4096, {20, 90, 200})));
  const ojson item = import_package(picked("大图.zip", largest), root_);
  // The path is kept as UTF-8 and contains a folder with a Chinese name, so it is converted
  // explicitly.
  const vips::VImage cover = testing::load(testing::read_file(fs::u8path(item["local_image"].get<std::string>())));
  EXPECT_EQ(cover.width(), 1000);
  EXPECT_EQ(cover.height(), 1000);
  // Shrunk as it loads, a preview still keeps its pixels as stored.
  const std::string sideways =
      ready_package("tpl_k", "p", testing::jpeg_with_orientation(testing::solid(2000, 1000, {200, 30, 30}), 6));
  const ojson turned = import_package(picked("横图.zip", sideways), root_);
  const vips::VImage kept = testing::load(testing::read_file(fs::u8path(turned["local_image"].get<std::string>())));
  // The orientation mark is not applied to a template's preview: 2000 by 1000 becomes 1000 by 500.
  // set_cover would turn the same picture upright.
  EXPECT_EQ(kept.width(), 1000);
  EXPECT_EQ(kept.height(), 500);

  const fs::path other = local_root(base_, "machine-2");
  const std::string listed = ready_package("tpl_j", "p", bomb);
  const fs::path file = other / (digest_of(listed) + ".xwtemplate");
  testing::write_file(file, listed);
  // The list is written by hand because import refuses this package, and listing has to meet it
  // all the same.
  testing::write_file(other / "catalog.json", ojson::array({{{"id", "tpl_j"}, {"personal_format", "encrypted"},
                                                             {"sha256", digest_of(listed)},
                                                             {"local_path", file.string()}}})
                                                  .dump());
  const auto items = load_items(other);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value("local_image", ""), "");
  // Just the package and the list: no cover and no temporary file.
  EXPECT_EQ(fixtures::snapshot(other).size(), 2u);
}

TEST_F(PersonalTemplatesTest, AFileLargerThanTheCapIsRefusedBeforeAnyCopy) {
  const fs::path over = dir_ / "over.zip";
  // The payload fills the archive up to one byte over the cap, container bytes included.
  testing::write_sparse_zip(over, {}, "index.html",
                            static_cast<std::uint32_t>(MAX_BYTES + 1 - testing::raw_zip_overhead({"index.html"})));
  EXPECT_EQ(outcome([&] { import_package(over, root_); }), MSG_ARCHIVE_TOO_LARGE);
  EXPECT_TRUE(fixtures::snapshot(root_).empty());
}

TEST_F(PersonalTemplatesTest, AFailureAtAnyWriteStepLeavesFolderAndListByteIdentical) {
  // The folder holds the same package already, with a cover the user chose,
  // so that every placement of the import replaces a file.
  const std::string package = ready_package("tpl_a", "payload", preview_);
  const ojson first = import_package(picked("a.zip", package), root_);
  // The chosen cover differs from the one the package would produce, so a re-import that failed to
  // restore it would change the snapshot.
  set_cover(first, picked("mine.png", testing::png_of(testing::solid(20, 10, {1, 2, 3}))));
  const auto before = fixtures::snapshot(root_);
  // The set_aside step is not among these, because the list here parses and is not moved away.
  for (ImportStep failing : {ImportStep::copy, ImportStep::cover, ImportStep::list, ImportStep::place_package,
                             ImportStep::place_cover, ImportStep::place_list}) {
    const std::string result = outcome([&] {
      import_package(picked("again.zip", package), root_, [&](ImportStep step) {
        if (step == failing) throw FileError("磁盘已满");
      });
    });
    EXPECT_EQ(result, "<file>") << static_cast<int>(failing);
    EXPECT_EQ(fixtures::snapshot(root_), before) << static_cast<int>(failing);
  }

  // A real failure: something that is no file stands at the cover's name.
  const std::string other = ready_package("tpl_b", "payload b", preview_);
  // A folder cannot be replaced by the cover file, so the error arises in the import itself and
  // not in the callback. The new package must not remain either.
  fs::create_directory(root_ / (digest_of(other) + ".preview.png"));
  const auto with_folder = fixtures::snapshot(root_);
  EXPECT_EQ(outcome([&] { import_package(picked("b.zip", other), root_); }), "<file>");
  EXPECT_EQ(fixtures::snapshot(root_), with_folder);
}

TEST_F(PersonalTemplatesTest, AListThatDoesNotParseIsSetAsideBeforeANewOneReplacesIt) {
  const std::string package = archive_with_page();
  write_list("[{\"broken\": ");
  const auto before = fixtures::snapshot(root_);
  // The first failure comes while the broken list is being moved away, the second when its
  // successor is put in place. In both cases the broken text must be back under its own name.
  for (ImportStep failing : {ImportStep::set_aside, ImportStep::place_list}) {
    EXPECT_EQ(outcome([&] {
                import_package(picked("a.zip", package), root_, [&](ImportStep step) {
                  if (step == failing) throw FileError("磁盘已满");
                });
              }),
              "<file>");
    EXPECT_EQ(fixtures::snapshot(root_), before) << static_cast<int>(failing);
  }
  const ojson item = import_package(picked("a.zip", package), root_);
  EXPECT_EQ(load_items(root_), std::vector<ojson>{item});
  // The set-aside file has a varying ending, so it is found by its beginning. Comparing the whole
  // vector also proves that there is exactly one, with its text unchanged.
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(root_))
    if (e.path().filename().string().rfind("catalog.json.bad-", 0) == 0) aside.push_back(testing::read_file(e.path()));
  EXPECT_EQ(aside, std::vector<std::string>{"[{\"broken\": "});
}

}  // namespace
}  // namespace kestrune::mockups
