/*
 * Exercises the checks a template package has to pass: the form of its id, the folder it may live
 * in, its file digest and the contents of its zip. The zip tests mostly build archives from
 * RawZipEntry lists, so that names, attributes and declared sizes can contradict the data, then
 * write them to a temporary folder and hand them to read_ready. Results are compared as text from
 * outcome: an MSG_ constant for a broken rule, a bracketed tag such as <archive> for a more
 * general failure, and an empty string for success.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include "mockup_core/mockup_client.h"
#include "mockup_core/mockup_package.h"
#include "mockup_core/package_fixtures.h"

namespace kestrune::mockups {
namespace {

namespace fs = std::filesystem;
using testing::RawZipEntry;

using fixtures::outcome;

TEST(TemplateIds, OnlyShortAsciiWordsPass) {
  // Numbers are accepted as well as strings, and 64 characters is the longest id that passes.
  for (const ojson& good : {ojson("Cloth_01-a"), ojson(std::string(64, 'x')), ojson(1024), ojson("0")})
    EXPECT_TRUE(is_valid_id(good)) << good.dump();
  // true is refused although its letters would fit the id alphabet, and "abc\n" catches a match
  // that ignores a final line break.
  for (const ojson& bad : {ojson(""), ojson(std::string(65, 'x')), ojson("a.b"), ojson("a b"), ojson("模版"),
                           ojson("abc\n"), ojson(nullptr), ojson(true), ojson(1.5), ojson::array()})
    EXPECT_FALSE(is_valid_id(bad)) << bad.dump();
  EXPECT_EQ(outcome([] { validate_id("a/b"); }), MSG_BAD_ID);
  EXPECT_TRUE(is_valid_id(ojson(-3)));  // "-3" is letters of the id alphabet
  EXPECT_EQ(validate_id(ojson(7)), ojson(7));  // the value itself comes back, not its text
}

TEST(TemplateSha256, DigestsFilesInPieces) {
  testing::TempDir dir;
  testing::write_file(dir / "empty", "");
  EXPECT_EQ(sha256(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The size is 3,145,733 bytes, so with 1 MiB reads three full pieces are followed by one of 5
  // bytes.
  const std::string big((3 << 20) + 5, 'k');  // crosses several 1 MiB reads
  testing::write_file(dir / "a", big);
  testing::write_file(dir / "b", big);
  EXPECT_EQ(sha256(dir / "a"), testing::sha256_hex_of(big));
  EXPECT_EQ(sha256(dir / "a"), sha256(dir / "b"));
  EXPECT_EQ(outcome([&] { sha256(dir / "missing"); }), "<file>");
}

// Points LOCALAPPDATA into a temporary folder before each test, so that cache_root and
// non_system_path work on a tree the test controls. SetUp only computes root_ and does not create
// it, which lets a test put something else at that path first.
class TemplateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LOCALAPPDATA", (dir_ / "local").string());
    root_ = dir_ / "local" / "KestruneAI" / "模版";
  }
  // Declared before env_ and therefore destroyed after it, so the folder the variable points into
  // outlives the guard.
  testing::TempDir dir_;
  testing::EnvGuard env_;
  fs::path root_;
};

TEST_F(TemplateFolderTest, OnlyThePerUserTemplateFolderAndWhatLiesBelowItPass) {
  // This call also creates the folder, which must exist before the link inside it can be made
  // below.
  EXPECT_EQ(cache_root(), root_);
  EXPECT_TRUE(fs::is_directory(root_));
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / "out");
  fs::create_directory_symlink(root_, dir_ / "in");
  // Shares the allowed folder's name as a text prefix. Comparing paths as plain strings would let
  // it through, so the check has to go by whole path components.
  fs::create_directories(dir_ / "local" / "KestruneAI" / "模版x");

  EXPECT_EQ(non_system_path(root_), root_);
  // Nothing exists at this path, so a location can be judged before its file is written.
  EXPECT_EQ(non_system_path(root_ / "a" / "b.xwtemplate"), root_ / "a" / "b.xwtemplate");
  EXPECT_EQ(non_system_path(dir_ / "in" / "x"), root_ / "x");  // a link leading in is judged by its target
  // The link out is refused both by itself and with a name below it, and the ".." path is refused
  // although it begins with root_.
  for (const fs::path& refused : {root_ / "out", root_ / "out" / "x", root_ / ".." / "y", dir_.path(),
                                  dir_ / "local" / "KestruneAI" / "模版x", fs::path("/tmp"), fs::path("/")})
    EXPECT_EQ(outcome([&] { non_system_path(refused); }), MSG_SYSTEM_DRIVE) << refused;

  // A relative path counts from the working folder.
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  const std::string inside = outcome([] { non_system_path("sub/p.xwtemplate"); });
  const fs::path resolved = non_system_path(".");
  fs::current_path(dir_.path());
  const std::string outside = outcome([] { non_system_path("sub"); });
  // The working folder belongs to the whole process, so it is restored before the results are
  // checked. That is why the outcomes above are kept in variables.
  fs::current_path(before);
  EXPECT_EQ(inside, "");
  EXPECT_EQ(resolved, root_);
  EXPECT_EQ(outside, MSG_SYSTEM_DRIVE);
}

TEST_F(TemplateFolderTest, AFolderThatCannotBeMadeIsTheStorageSentence) {
  fs::create_directories(dir_ / "local" / "KestruneAI");
  // A plain file now holds the name the folder needs, so creating the folder must fail.
  testing::write_file(root_, "a file in the way");
  EXPECT_EQ(outcome([] { cache_root(); }), MSG_FOLDER);
}

// ---- read_ready ----------------------------------------------------------

class ReadyPackageTest : public ::testing::Test {
 protected:
  // The counter gives each archive a new name, so a test can write several without overwriting an
  // earlier one.
  fs::path write(const std::vector<RawZipEntry>& entries) {
    const fs::path p = dir_ / ("p" + std::to_string(++n_) + ".zip");
    testing::write_raw_zip(p, entries);
    return p;
  }
  // Takes the manifest as raw text so that tests can pass broken JSON. The entries come back as
  // manifest, payload and preview, and the tests below rely on those positions 0, 1 and 2.
  std::vector<RawZipEntry> with_manifest(const std::string& text) { return fixtures::package_entries(text, payload_); }
  std::string read_outcome(const fs::path& p) {
    return outcome([&] { read_ready(p); });
  }

  testing::TempDir dir_;
  int n_ = 0;
  const std::string payload_ = "sealed payload bytes";
  // Must stay below payload_: members are initialised in declaration order, and this one is built
  // from payload_.
  const ojson manifest_ = fixtures::manifest_for("cloth_01", 3, payload_);
};

TEST_F(ReadyPackageTest, AGenuinePackageGivesItsManifestAndPreview) {
  ojson m = manifest_;
  // An unknown key does not get the package refused, and it stays in the returned manifest.
  m["extra"] = {1, 2};
  const ReadyPackage ready = read_ready(write(with_manifest(m.dump())));
  EXPECT_EQ(ready.manifest, m);
  EXPECT_EQ(ready.preview, fixtures::kPreview);

  // Made by libzip: another order, deflated members.
  const fs::path p = dir_ / "libzip.zip";
  int err = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  // libzip does not copy the buffers given to zip_source_buffer and reads them only in zip_close,
  // so this text needs a variable that outlives the loop.
  const std::string manifest_text = manifest_.dump();
  for (const auto& [name, data] : std::vector<std::pair<std::string, const std::string*>>{
           {"preview.jpg", &fixtures::kPreview}, {"template.xwtemplate", &payload_}, {"manifest.json", &manifest_text}}) {
    zip_source_t* src = zip_source_buffer(za, data->data(), data->size(), 0);
    const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 9);
  }
  // The archive is written to disk only here, so this has to succeed before read_ready can open
  // it.
  ASSERT_EQ(zip_close(za), 0);
  EXPECT_EQ(read_ready(p).manifest, manifest_);

  // Empty preview and payload pass; the payload's digest is the installer's business.
  ojson wrong = manifest_;
  wrong["payload_sha256"] = std::string(64, 'a');
  EXPECT_EQ(read_ready(write(fixtures::package_entries(wrong.dump(), "", ""))).preview, "");
}

TEST_F(ReadyPackageTest, AnythingButExactlyTheThreePlainFilesIsNotAPackage) {
  const std::string m = manifest_.dump();
  // A fresh valid set for each case, so that a single change is what gets the package refused.
  auto three = [&] { return with_manifest(m); };
  auto renamed = [&](size_t i, std::string name) {
    auto e = three();
    e[i].name = std::move(name);
    return e;
  };
  auto plus = [&](RawZipEntry extra) {
    auto e = three();
    e.push_back(std::move(extra));
    return e;
  };
  // The upper 16 bits hold the Unix mode: 0120777 marks a symbolic link, 020644 a character device
  // and 040755 a folder. The 0x10 in the low bits is the DOS folder flag.
  auto as = [&](size_t i, std::uint32_t attributes) {
    auto e = three();
    e[i].external_attributes = attributes;
    return e;
  };
  const std::vector<std::pair<const char*, std::vector<RawZipEntry>>> cases = {
      {"fourth member", plus({.name = "notes.txt", .data = "x"})},
      {"folder entry", plus(testing::raw_zip_directory("extra/"))},
      {"duplicate manifest", plus({.name = "manifest.json", .data = m})},
      {"manifest missing", {three()[1], three()[2]}},
      {"other letter case", renamed(0, "Manifest.json")},
      {"inside a folder", renamed(0, "t/manifest.json")},
      {"absolute name", renamed(0, "/manifest.json")},
      {"dot-dot name", renamed(0, "../manifest.json")},
      {"backslash", renamed(0, "x\\manifest.json")},
      {"control character", renamed(2, "preview.jpg\x01")},
      {"payload as link", as(1, 0120777u << 16)},
      {"preview as device", as(2, 020644u << 16)},
      {"manifest as folder", as(0, (040755u << 16) | 0x10)},
  };
  for (const auto& [name, entries] : cases) EXPECT_EQ(read_outcome(write(entries)), MSG_NOT_A_PACKAGE) << name;

  std::vector<RawZipEntry> crowd = three();
  for (int i = 0; i < 100; ++i) crowd.push_back({.name = "f" + std::to_string(i), .data = ""});
  EXPECT_EQ(read_outcome(write(crowd)), MSG_NOT_A_PACKAGE);
  testing::write_file(dir_ / "text.zip", "not a zip");
  // Text that is no zip is an archive failure and an absent file is a file failure.
  // MSG_NOT_A_PACKAGE is for archives that open but hold the wrong entries.
  EXPECT_EQ(read_outcome(dir_ / "text.zip"), "<archive>");
  EXPECT_EQ(read_outcome(dir_ / "missing.zip"), "<file>");
}

TEST_F(ReadyPackageTest, DeclaredSizesAreCappedAndInflatedBytesMustMatchThem) {
  const std::string m = manifest_.dump();
  // Puts blanks before the closing brace, so the JSON stays valid at exactly the wanted length.
  // The size must not be below the manifest's own, or the unsigned subtraction wraps.
  auto padded_manifest = [&](size_t size) {
    std::string text = m;
    text.insert(text.size() - 1, std::string(size - text.size(), ' '));
    return text;
  };
  // 32768 bytes is the last accepted manifest size, and one more is refused. The preview lines
  // below do the same around 5 MiB.
  EXPECT_EQ(read_outcome(write(with_manifest(padded_manifest(32768)))), "");
  EXPECT_EQ(read_outcome(write(with_manifest(padded_manifest(32769)))), MSG_MEMBER_SIZE);
  EXPECT_EQ(read_outcome(write(fixtures::package_entries(m, payload_, std::string(5242880, 'p')))), "");
  EXPECT_EQ(read_outcome(write(fixtures::package_entries(m, payload_, std::string(5242881, 'p')))), MSG_MEMBER_SIZE);
  // Changes only the declared size and leaves the short payload as it is, so the 600 MiB limit is
  // tested without writing such a file.
  auto payload_declared = [&](std::uint32_t size) {
    auto e = with_manifest(m);
    e[1].declared_size = size;
    return e;
  };
  // The payload is judged by its entry alone: never inflated here.
  EXPECT_EQ(read_outcome(write(payload_declared(629145600))), "");
  EXPECT_EQ(read_outcome(write(payload_declared(629145601))), MSG_MEMBER_SIZE);

  auto manifest_entry = [&](RawZipEntry e) {
    auto all = with_manifest(m);
    all[0] = std::move(e);
    return all;
  };
  // A manifest that says it is small but inflates to megabytes, or lies the
  // other way, is damaged; one that declares more than the cap is too large.
  EXPECT_EQ(read_outcome(write(manifest_entry(
                {.name = "manifest.json", .data = m + std::string(4 << 20, ' '), .deflate = true, .declared_size = 500}))),
            "<archive>");
  // 30000 is under the 32768 cap and fails only because the data is shorter. The same data
  // declared as 40000 is refused for its size, so the cap is checked first.
  EXPECT_EQ(read_outcome(write(manifest_entry({.name = "manifest.json", .data = m, .declared_size = 30000}))),
            "<archive>");
  EXPECT_EQ(read_outcome(write(manifest_entry({.name = "manifest.json", .data = m, .declared_size = 40000}))),
            MSG_MEMBER_SIZE);
  auto preview_bomb = with_manifest(m);
  // A declared size of 1000 is far below the preview cap, so only the mismatch with the 20 MiB of
  // inflated zeros can reveal it.
  preview_bomb[2] = {.name = "preview.jpg", .data = std::string(20 << 20, '\0'), .deflate = true, .declared_size = 1000};
  EXPECT_EQ(read_outcome(write(preview_bomb)), "<archive>");
}

TEST_F(ReadyPackageTest, ManifestVariants) {
  auto with = [&](const char* key, const ojson& value) {
    ojson m = manifest_;
    m[key] = value;
    return m.dump();
  };
  auto without = [&](const char* key) {
    ojson m = manifest_;
    m.erase(key);
    return m.dump();
  };
  const std::string digest = manifest_["payload_sha256"];
  std::string utf16 = "\xFF\xFE";
  // Follows each byte with a zero, which is correct little-endian UTF-16 only while the manifest
  // text is plain ASCII.
  for (unsigned char c : manifest_.dump()) utf16 += std::string{static_cast<char>(c), '\0'};
  // Pairs a manifest text with its expected outcome. The entry with id "a b" and version 0 fixes
  // the order of the checks, since the id is reported before the version. 1.0 is refused although
  // it is whole, because the version must be written as an integer.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xEF\xBB\xBF" + manifest_.dump(), ""},
      {utf16, ""},
      {with("format", "QVRN-READY-TEMPLATE-V2"), MSG_FORMAT},
      {without("format"), MSG_FORMAT},
      {R"({"format": "qvrn-ready-template-v2", "id": "a b", "version": 0})", MSG_BAD_ID},
      {without("id"), "<missing field>"},
      {with("version", 0), MSG_VERSION},
      {with("version", -3), MSG_VERSION},
      {with("version", 1.0), MSG_VERSION},
      {with("version", 1.5), MSG_VERSION},
      {with("version", "2"), MSG_VERSION},
      {with("version", nullptr), MSG_VERSION},
      {with("version", 1), ""},
      {without("version"), "<missing field>"},
      {with("payload_sha256", std::string(64, 'A')), MSG_PAYLOAD_DIGEST_FORM},
      {with("payload_sha256", digest.substr(1)), MSG_PAYLOAD_DIGEST_FORM},
      {with("payload_sha256", digest + "0"), MSG_PAYLOAD_DIGEST_FORM},
      {with("payload_sha256", " " + digest), MSG_PAYLOAD_DIGEST_FORM},
      {with("payload_sha256", 5), "<type>"},
      {without("payload_sha256"), "<missing field>"},
      {"[1, 2]", "<type>"},
      // A key written twice takes its last value.
      {manifest_.dump().substr(0, manifest_.dump().size() - 1) + R"(, "version": 0})", MSG_VERSION},
      {R"({"format": "qvrn-ready-template-v2", "version": 0, "version": 4, "id": "a", "payload_sha256": ")" + digest +
           "\"}",
       ""},
      {"\xEF\xBB\xBF{broken", "?"},
      {std::string("{\"format\": \"\xff\"}"), "?"},
  };
  for (const auto& [text, expected] : cases) {
    const std::string got = read_outcome(write(with_manifest(text)));
    // Emptiness is tested first because front() on an empty string is undefined. An empty result
    // would mean the broken text was accepted, and a leading < would mean one of the general tags.
    if (expected == "?") {
      // Broken JSON or broken UTF-8: a rejection with the reader's own words.
      EXPECT_FALSE(got.empty() || got.front() == '<') << text;
    } else {
      EXPECT_EQ(got, expected) << text;
    }
  }
}

}  // namespace
}  // namespace kestrune::mockups
