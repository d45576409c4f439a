/*
 * Tests the import of a local package file into the cache, which must succeed only if the file is
 * exactly what the catalogue item publishes. The checks build on each other: size and digest
 * against the item, then the form of the package, then the id and version in its manifest, then
 * the digest of the payload. To reach a later check, a test publishes its faulty bytes under their
 * own digest and size. After each refusal a snapshot of the cache must equal the one taken before.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/text.h"
#include "mockup_core/mockup_client.h"
#include "mockup_core/package_fixtures.h"

namespace kestrune::mockups {
namespace {

namespace fs = std::filesystem;

using fixtures::outcome;

// The catalogue item that publishes exactly these bytes.
ojson published(const std::string& bytes, const std::string& id, long long version) {
  // Size and digest are computed from the bytes and so always match them, while id and version are
  // whatever the caller claims. That lets a faulty package pass the first checks and fail at a
  // later one.
  return ojson{{"id", id}, {"version", version}, {"sha256", testing::sha256_hex_of(bytes)}, {"size", bytes.size()}};
}

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LOCALAPPDATA", (dir_ / "local").string());
    root_ = cache_root();
    payload_ = "sealed payload";
    bytes_ = fixtures::package_bytes("cloth_01", 3, payload_);
    item_ = published(bytes_, "cloth_01", 3);
    source_ = dir_ / "chosen.zip";
    testing::write_file(source_, bytes_);
  }
  // The counter gives each file a new name, s1.zip, s2.zip and so on, so the sources of one case
  // table can exist side by side.
  fs::path source_with(const std::string& bytes) {
    const fs::path p = dir_ / ("s" + std::to_string(++n_) + ".zip");
    testing::write_file(p, bytes);
    return p;
  }

  testing::TempDir dir_;
  testing::EnvGuard env_;
  fs::path root_, source_;
  std::string payload_, bytes_;
  ojson item_;
  int n_ = 0;
};

TEST_F(ImportTest, ThePublishedPackageReplacesAnOlderFileAndCanBeImportedFromItself) {
  const fs::path target = package_path(root_, item_);
  testing::write_file(target, "older content under the same name");
  testing::write_file(root_ / "other_1_0000000000000000.xwtemplate", "another template");
  EXPECT_EQ(import_template_package(source_, root_, item_), target);
  EXPECT_EQ(testing::read_file(target), bytes_);
  // The source is the user's own file, so it must not be moved or altered by the import.
  EXPECT_EQ(testing::read_file(source_), bytes_);  // only read
  // The installed file itself as the source.
  EXPECT_EQ(import_template_package(target, root_, item_), target);
  EXPECT_EQ(fixtures::snapshot(root_),
            (std::map<std::string, std::string>{{target.filename().string(), bytes_},
                                                {"other_1_0000000000000000.xwtemplate", "another template"}}));
}

TEST_F(ImportTest, EachMismatchIsFoundInTurnAndLeavesNothingBehind) {
  // The target name is already occupied, so the snapshots also prove that a refused import does
  // not damage the installed file.
  testing::write_file(package_path(root_, item_), "installed");
  const auto before = fixtures::snapshot(root_);

  // A package of another id, published as if it were this item's file: the
  // digest and size match, the manifest does not.
  const std::string other_id = fixtures::package_bytes("cloth_02", 3, payload_);
  const std::string other_version = fixtures::package_bytes("cloth_01", 4, payload_);
  ojson wrong_payload_manifest = fixtures::manifest_for("cloth_01", 3, payload_);
  // Id and version stay right and only the payload's digest is false, so nothing before the last
  // check can object.
  wrong_payload_manifest["payload_sha256"] = std::string(64, 'c');
  const std::string wrong_payload =
      testing::raw_zip(fixtures::package_entries(wrong_payload_manifest.dump(), payload_));
  const std::string not_a_package = testing::raw_zip({{.name = "manifest.json", .data = "{}"}});
  ojson bigger = item_;
  bigger["size"] = bytes_.size() + 1;
  ojson upper = item_;
  upper["sha256"] = text::upper(item_["sha256"].get<std::string>());
  ojson no_size = item_;
  no_size.erase("size");

  struct Case {
    const char* name;
    fs::path source;
    ojson item;
    std::string expected;
  };
  // The same other_id bytes appear twice. Against item_ they fail as not published; published
  // under their own digest they get further and fail on the manifest. The digest is compared
  // exactly, so capitals are refused.
  const std::vector<Case> cases = {
      {"another template's file", source_with(other_id), item_, MSG_IMPORT_NOT_PUBLISHED},
      {"empty file", source_with(""), item_, MSG_IMPORT_NOT_PUBLISHED},
      {"size differs", source_, bigger, MSG_IMPORT_NOT_PUBLISHED},
      {"digest in capitals", source_, upper, MSG_IMPORT_NOT_PUBLISHED},
      {"not a package", source_with(not_a_package), published(not_a_package, "cloth_01", 3), MSG_NOT_A_PACKAGE},
      {"manifest of another id", source_with(other_id), published(other_id, "cloth_01", 3), MSG_IMPORT_WRONG_ENTRANCE},
      {"manifest of another version", source_with(other_version), published(other_version, "cloth_01", 3),
       MSG_IMPORT_WRONG_ENTRANCE},
      {"payload digest differs", source_with(wrong_payload), published(wrong_payload, "cloth_01", 3),
       MSG_IMPORT_PAYLOAD},
      {"not a zip", source_with("plain text"), published("plain text", "cloth_01", 3), "<archive>"},
      {"source missing", dir_ / "missing.zip", item_, "<file>"},
      {"item without size", source_, no_size, "<missing field>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { import_template_package(c.source, root_, c.item); }), c.expected) << c.name;
    EXPECT_EQ(fixtures::snapshot(root_), before) << c.name;
  }
  EXPECT_EQ(outcome([&] { import_template_package(source_, dir_.path(), item_); }), MSG_SYSTEM_DRIVE);
}

TEST_F(ImportTest, AFileOverTheSizeLimitIsRefusedWhileCopying) {
  const auto before = fixtures::snapshot(root_);
  // Sparse: no disk is spent on the zeros.
  const fs::path huge = dir_ / "huge.zip";
  testing::write_file(huge, "");
  fs::resize_file(huge, MAX_BYTES + 1);
  // The file, one byte over the limit, does not match the item's size either. Getting the
  // too-large message shows that the limit is applied before that comparison.
  EXPECT_EQ(outcome([&] { import_template_package(huge, root_, item_); }), MSG_IMPORT_TOO_LARGE);
  EXPECT_EQ(fixtures::snapshot(root_), before);
}

}  // namespace
}  // namespace kestrune::mockups
