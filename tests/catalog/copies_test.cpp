// The three copies: their versions, the choice among them, the change
// signature and the per-user folder.
#include <gtest/gtest.h>

#include "catalog/catalog_document.h"
#include "catalog/entry_catalog.h"
#include "catalog_fixture.h"

namespace kestrune::catalog {
namespace {

using testing::Installation;
using testing::set_mtime;

TEST(CatalogCopies, ReadsTheVersionOfACopy) {
  struct Case {
    std::string text;
    long long version;
  };
  // A document without a version counts as 0, while -1 marks a copy whose version cannot be used.
  // Fractions are cut towards zero, so -7.9 gives -7, but a string must hold a whole number: " -3
  // " passes with its spaces and "7.5" does not. In the last case the byte C3 starts a two-byte
  // character that the closing quote breaks off, so the whole document is refused although its
  // version reads 4.
  const std::vector<Case> cases = {
      {R"({"version": 7})", 7},      {R"({"home": []})", 0},        {R"({"version": "7"})", 7},
      {R"({"version": " -3 "})", -3}, {R"({"version": 7.9})", 7},     {R"({"version": -7.9})", -7},
      {R"({"version": true})", 1},   {R"({"version": false})", 0},   {R"({"version": null})", -1},
      {R"({"version": [1]})", -1},   {R"({"version": "7a"})", -1},   {R"({"version": "7.5"})", -1},
      {R"([1, 2])", -1},             {"not json", -1},               {"\xEF\xBB\xBF{\"version\": 4}", 4},
      {"{\"version\": 4, \"x\": \"\xC3\"}", -1},
  };
  Installation inst;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    inst.write_text(inst.external(), c.text);
    EXPECT_EQ(catalog_version(inst.external()), c.version);
  }
  EXPECT_EQ(catalog_version(inst.tmp / "missing.json"), -1);
  EXPECT_EQ(catalog_version(inst.tmp.path()), -1);  // a folder
}

TEST(CatalogCopies, ChoosesTheHighestValidVersionAndTheEarlierCopyOnATie) {
  // Versions of the persistent, external and packaged copies; nullopt: no file.
  struct Case {
    std::optional<std::string> persistent, external, packaged;
    int chosen;  // 0 persistent, 1 external, 2 packaged
  };
  // In the first case 5 beats 3, and of the two copies with 5 the external one wins because it
  // comes before the packaged one. A written -1 loses to 0, and null loses to 0 as well. The
  // quoted "9" is compared as a number and beats 8.
  const std::vector<Case> cases = {
      {"3", "5", "5", 1},
      {"2", "2", "2", 0},
      {std::nullopt, std::nullopt, "2", 2},
      {"-1", std::nullopt, "0", 2},
      {"null", "0", std::nullopt, 1},
      {"\"9\"", "8", "8", 0},
      {std::nullopt, "1", "2", 2},
      {std::nullopt, std::nullopt, std::nullopt, 2},  // no copy: the packaged path
  };
  for (const Case& c : cases) {
    // A new installation for each case, since copies left by an earlier case would otherwise join
    // the choice.
    Installation inst;
    const std::array<fs::path, 3> files = {inst.persistent(), inst.external(), inst.packaged()};
    const std::array<std::optional<std::string>, 3> versions = {c.persistent, c.external, c.packaged};
    // The version is pasted in as raw JSON, so null and a quoted number reach the file as they
    // are.
    for (size_t i = 0; i < 3; ++i)
      if (versions[i]) inst.write_text(files[i], "{\"version\": " + *versions[i] + "}");
    EXPECT_EQ(select_catalog_file(inst.paths), files[c.chosen]) << c.chosen;
  }
}

TEST(CatalogCopies, SkipsUnreadableCopies) {
  Installation inst;
  // Both copies that come first claim version 9 but cannot be used: one is an array at the top
  // level, the other breaks off. The packaged copy wins with version 1, its byte order mark being
  // accepted.
  inst.write_text(inst.persistent(), "[{\"version\": 9}]");
  inst.write_text(inst.external(), "{\"version\": 9,");
  inst.write_text(inst.packaged(), "\xEF\xBB\xBF{\"version\": 1}");
  EXPECT_EQ(select_catalog_file(inst.paths), inst.packaged());
}

TEST(CatalogCopies, ChoosingCreatesNothing) {
  Installation inst;
  EntryCatalog catalog(inst.paths, {});
  EXPECT_EQ(catalog.catalog_file(), inst.packaged());
  // With true the reload is forced even though no copy has changed, so the loading path runs as
  // well before the folder is checked.
  catalog.reload_entry_catalog_if_changed(true);
  (void)catalog.asset_path("entry_cards/remix.png");
  EXPECT_TRUE(fs::is_empty(inst.tmp.path()));
}

TEST(CatalogCopies, TheSignatureFollowsTimeToTheNanosecondAndSize) {
  Installation inst;
  inst.write_text(inst.external(), "{}");
  set_mtime(inst.external(), 1700000000, 123456789);
  const CatalogSignature first = catalog_runtime_signature(inst.paths);
  // A copy that does not exist still has its place in the signature, with its path and zeros for
  // time and size. Its later appearance therefore changes the signature.
  EXPECT_EQ(first[0], (CopyStamp{inst.persistent().string(), 0, 0}));
  // The time is one count of nanoseconds, 1700000000 × 1000000000 + 123456789, and the size is the
  // two bytes of "{}".
  EXPECT_EQ(first[1], (CopyStamp{inst.external().string(), 1700000000123456789LL, 2}));
  EXPECT_EQ(first[2], (CopyStamp{inst.packaged().string(), 0, 0}));

  // One nanosecond later with the same size, so a signature that rounded the time would miss it.
  // The file system under the temporary folder must store nanoseconds.
  set_mtime(inst.external(), 1700000000, 123456790);
  const CatalogSignature touched = catalog_runtime_signature(inst.paths);
  EXPECT_NE(touched, first);

  // Replaced by a file of another size, the old time put back.
  inst.write_text(inst.external(), "{ }");
  // Writing moved the time, so it is put back; the size, now 3 bytes where it was 2, is the only
  // difference left.
  set_mtime(inst.external(), 1700000000, 123456790);
  EXPECT_NE(catalog_runtime_signature(inst.paths), touched);

  fs::remove(inst.external());
  EXPECT_EQ(catalog_runtime_signature(inst.paths)[1], (CopyStamp{inst.external().string(), 0, 0}));
}

TEST(CatalogCopies, ThePerUserFolderFollowsTheEnvironment) {
  kestrune::testing::TempDir tmp;
  const fs::path local = tmp / "local", roaming = tmp / "roaming", xdg = tmp / "xdg";
  const fs::path tail = fs::path("KestruneAI") / "客户端入口缓存";
  struct Case {
    std::optional<std::string> local, roaming;
    fs::path expected;
  };
  // LOCALAPPDATA comes before APPDATA, and an empty value is passed over just like a missing one.
  const std::vector<Case> cases = {
      {local.string(), roaming.string(), local / tail},
      {"", roaming.string(), roaming / tail},
      {std::nullopt, roaming.string(), roaming / tail},
      // Neither: the local per-user folder, never the program folder.
      {std::nullopt, "", xdg / tail},
      {std::nullopt, std::nullopt, xdg / tail},
  };
  for (const Case& c : cases) {
    kestrune::testing::EnvGuard env;
    env.set("LOCALAPPDATA", c.local).set("APPDATA", c.roaming).set("XDG_DATA_HOME", xdg.string());
    EXPECT_EQ(persistent_entry_root(), c.expected);
    // Without a second argument the per-user folder comes from the environment set above, so the
    // guard must still be alive here.
    const CatalogPaths paths = catalog_paths(tmp / "app");
    EXPECT_EQ(paths.persistent_catalog_file, c.expected / "entry_catalog.json");
    EXPECT_EQ(paths.persistent_assets, c.expected / "ui_assets");
    EXPECT_EQ(paths.saved_prompts_file, c.expected / "saved_custom_prompts.json");
  }
  // Working out the paths must not create the folder they name.
  EXPECT_FALSE(fs::exists(local));
  // A folder given by the caller takes the place of the one from the environment; the external and
  // packaged paests below depend only on the program folder.
  const CatalogPaths paths = catalog_paths(tmp / "app", local);
  EXPECT_EQ(paths.bundle_root, tmp / "app" / "bundle");
  EXPECT_EQ(paths.external_catalog_file, tmp / "app" / "entry_catalog.json");
  EXPECT_EQ(paths.packaged_catalog_file(), tmp / "app" / "bundle" / "entry_catalog.json");
}

}  // namespace
}  // namespace kestrune::catalog
