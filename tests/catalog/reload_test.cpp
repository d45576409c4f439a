// The catalogue of a running program: first load, reloads when a copy
// changes, failed loads that keep the tables in use, and readers racing a
// reload on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "catalog/entry_catalog.h"
#include "catalog_fixture.h"
#include "core/atomic_json.h"
#include "core/text.h"

namespace kestrune::catalog {
namespace {

using testing::Installation;
using testing::passing_hooks;
using testing::set_mtime;

ojson document(const std::string& entrance, int version = 1) {
  ojson doc = ojson::parse(R"({"home": [{"id": "h", "name": "首页", "image": "entry_cards/h.png"}],
    "categories": [{"id": "c", "name": "", "image": "c.png",
                    "playbooks": [{"name": "p", "image": "p.png", "styles": [{"name": "s", "prompt": "x"}]}]}],
    "customer_service": [{"image": "managed/qr.png"}]})");
  doc["version"] = version;
  doc["categories"][0]["name"] = entrance;
  // Already migrated: these loads write nothing back.
  doc["one_click_doc_full_v2"] = true;
  return doc;
}

struct Log {
  std::vector<std::string> lines;
  CatalogLog sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

std::string entrance_title(const EntryCatalog& catalog) { return catalog.tables()->img2img_methods.at(0).title; }

TEST(CatalogReload, FirstLoadServesTheBuiltInTablesWhenNoCopyExists) {
  Installation inst;
  Log log;
  EntryCatalog catalog(inst.paths, passing_hooks(), log.sink());
  EXPECT_EQ(catalog.catalog_file(), inst.packaged());
  EXPECT_TABLES_EQ(builtin_catalog_tables(), *catalog.tables());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(catalog.reload_entry_catalog_if_changed());
}

TEST(CatalogReload, AnUnchangedCheckReadsNoContent) {
  Installation inst;
  inst.write(inst.external(), document("甲"));
  EntryCatalog catalog(inst.paths, passing_hooks());
  EXPECT_EQ(entrance_title(catalog), "甲");
  // Other content of the same size with the old time: only the file status is
  // looked at, so nothing is read.
  const auto stamp = catalog_runtime_signature(inst.paths)[1];
  inst.write(inst.external(), document("乙"));
  set_mtime(inst.external(), stamp.mtime_ns / 1000000000, stamp.mtime_ns % 1000000000);
  EXPECT_FALSE(catalog.reload_entry_catalog_if_changed());
  EXPECT_EQ(entrance_title(catalog), "甲");
  EXPECT_TRUE(catalog.reload_entry_catalog_if_changed(true));
  EXPECT_EQ(entrance_title(catalog), "乙");
  EXPECT_FALSE(catalog.reload_entry_catalog_if_changed());
}

TEST(CatalogReload, AChangeOfAnyCopyChoosesAgain) {
  Installation inst;
  inst.write(inst.external(), document("外部", 2));
  EntryCatalog catalog(inst.paths, passing_hooks());
  EXPECT_EQ(catalog.catalog_file(), inst.external());

  // Touching the packaged copy that is not in use still reloads.
  inst.write(inst.packaged(), document("包内", 1));
  EXPECT_TRUE(catalog.reload_entry_catalog_if_changed());
  EXPECT_EQ(catalog.catalog_file(), inst.external());
  EXPECT_FALSE(catalog.reload_entry_catalog_if_changed());

  // A new per-user copy of the same version wins.
  inst.write(inst.persistent(), document("用户", 2));
  EXPECT_TRUE(catalog.reload_entry_catalog_if_changed());
  EXPECT_EQ(catalog.catalog_file(), inst.persistent());
  EXPECT_EQ(entrance_title(catalog), "用户");

  // Deleting the chosen copy falls back to the remaining ones.
  fs::remove(inst.persistent());
  EXPECT_TRUE(catalog.reload_entry_catalog_if_changed());
  EXPECT_EQ(catalog.catalog_file(), inst.external());
  EXPECT_EQ(entrance_title(catalog), "外部");
}

TEST(CatalogReload, AReloadThatWritesBackLoadsOnceMore) {
  Installation inst;
  inst.write(inst.packaged(), ojson::parse(R"({"categories": [{"id": "detail_page", "name": "包"}]})"));
  ojson unmigrated = document("甲", 2);
  unmigrated.erase("one_click_doc_full_v2");
  inst.write(inst.external(), unmigrated);
  // The first load writes the copy back, and takes the signature after that.
  EntryCatalog catalog(inst.paths, passing_hooks());
  EXPECT_TRUE(text::contains(kestrune::testing::read_file(inst.external()), "one_click_doc_full_v2"));
  EXPECT_FALSE(catalog.reload_entry_catalog_if_changed());

  // A reload takes it before, so its own write-back is seen once.
  unmigrated["categories"][0]["name"] = "乙";
  inst.write(inst.external(), unmigrated);
  EXPECT_TRUE(catalog.reload_entry_catalog_if_changed());
  EXPECT_TRUE(catalog.reload_entry_catalog_if_changed());
  EXPECT_FALSE(catalog.reload_entry_catalog_if_changed());
  EXPECT_EQ(entrance_title(catalog), "乙");
}

TEST(CatalogReload, AVanishedCopyEmptiesTheReloadedTablesAndKeepsTheRest) {
  Installation inst;
  inst.write(inst.external(), document("甲"));
  EntryCatalog catalog(inst.paths, passing_hooks());
  const auto loaded = catalog.tables();
  ASSERT_FALSE(loaded->catalog_style_definitions.empty());
  fs::remove(inst.external());
  EXPECT_TRUE(catalog.reload_entry_catalog_if_changed());
  CatalogTables expected = *loaded;
  expected.clear_reloaded_tables();
  EXPECT_TABLES_EQ(expected, *catalog.tables());
  EXPECT_EQ(catalog.catalog_file(), inst.packaged());
  // A reader's snapshot taken before stays whole.
  EXPECT_EQ(loaded->catalog_style_definitions.size(), 1u);
}

TEST(CatalogReload, AFailedLoadKeepsTheTablesInUseAndLogsOnce) {
  Installation inst;
  inst.write(inst.external(), document("甲"));
  Log log;
  EntryCatalog catalog(inst.paths, passing_hooks(), log.sink());
  const auto before = catalog.snapshot();

  // Broken part-way: the hooks have run, the tables are half refilled.
  ojson broken = document("乙");
  broken["categories"].push_back("not an object");
  inst.write(inst.persistent(), broken);
  EXPECT_TRUE(catalog.reload_entry_catalog_if_changed());
  EXPECT_EQ(catalog.tables(), before->tables);
  EXPECT_EQ(catalog.catalog_file(), inst.external());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(text::contains(log.lines[0], inst.persistent().string())) << log.lines[0];

  // The unchanged broken copy is not read again; a later change is.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(catalog.reload_entry_catalog_if_changed());
  EXPECT_EQ(log.lines.size(), 1u);
  inst.write(inst.persistent(), document("丙"));
  EXPECT_TRUE(catalog.reload_entry_catalog_if_changed());
  EXPECT_EQ(entrance_title(catalog), "丙");
  EXPECT_EQ(catalog.catalog_file(), inst.persistent());
  EXPECT_EQ(log.lines.size(), 1u);
}

TEST(CatalogReload, ABrokenFirstCopyLeavesTheBuiltInTables) {
  Installation inst;
  inst.write_text(inst.external(), "{\"version\": 1, \"home\": 5}");
  Log log;
  EntryCatalog catalog(inst.paths, passing_hooks(), log.sink());
  EXPECT_TABLES_EQ(builtin_catalog_tables(), *catalog.tables());
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_FALSE(catalog.reload_entry_catalog_if_changed());
}

TEST(CatalogReload, ReadersOnOtherThreadsNeverSeeAHalfFilledSet) {
  Installation inst;
  inst.write(inst.external(), document("甲"));
  fs::create_directories(inst.paths.client_root / "ui_assets" / "entry_cards");
  kestrune::testing::write_file(inst.paths.client_root / "ui_assets" / "entry_cards" / "h.png", "x");
  auto catalog = std::make_shared<EntryCatalog>(inst.paths, passing_hooks());
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};

  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) {
      // Replaced whole, as the updater does.
      if (i % 10 == 0) atomic_write_json(inst.external(), document(i % 20 ? "甲" : "乙"), JsonFileForm::readable);
      catalog->reload_entry_catalog_if_changed(i % 2 == 0);
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        const auto state = catalog->snapshot();
        const CatalogTables& t = *state->tables;
        if (t.catalog_style_definitions.size() != 1 || t.catalog_customer_service.size() != 1 ||
            t.catalog_home_images.size() != 1 || state->catalog_file != inst.external())
          ++bad;
        const auto image = t.catalog_home_images.find("h");
        if (image == t.catalog_home_images.end() || !fs::exists(catalog->asset_path(image->second))) ++bad;
        catalog->reload_entry_catalog_if_changed();
      }
    });
  }
  worker.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kestrune::catalog
