// Finding the pictures a catalogue names: the search order that follows the
// copy in use, and names that must not reach files outside the folders.
#include <gtest/gtest.h>

#include "catalog/entry_catalog.h"
#include "catalog_fixture.h"

namespace kestrune::catalog {
namespace {

using testing::Installation;
using kestrune::testing::write_file;

struct Assets : Installation {
  fs::path persistent_assets() const { return paths.persistent_assets; }
  fs::path external_assets() const { return paths.client_root / "ui_assets"; }
  fs::path packaged_assets() const { return paths.bundle_root / "ui_assets"; }
  fs::path picture(const fs::path& folder, const std::string& name) const {
    fs::create_directories((folder / name).parent_path());
    write_file(folder / name, "png");
    return folder / name;
  }
};

TEST(CatalogAssets, SearchOrderFollowsTheChosenCopy) {
  Assets a;
  EXPECT_EQ(asset_roots(a.paths, a.persistent()),
            (std::array<fs::path, 3>{a.persistent_assets(), a.external_assets(), a.packaged_assets()}));
  EXPECT_EQ(asset_roots(a.paths, a.external()),
            (std::array<fs::path, 3>{a.external_assets(), a.packaged_assets(), a.persistent_assets()}));
  EXPECT_EQ(asset_roots(a.paths, a.packaged()),
            (std::array<fs::path, 3>{a.packaged_assets(), a.external_assets(), a.persistent_assets()}));
  // The chosen copy is compared with links resolved.
  a.write_text(a.external(), "{}");
  fs::create_symlink(a.external(), a.tmp / "link.json");
  EXPECT_EQ(asset_roots(a.paths, a.tmp / "link.json")[0], a.external_assets());
}

TEST(CatalogAssets, FindsTheFirstPictureInOrder) {
  Assets a;
  const std::string name = "img2img_thumbs/pattern_remix.png";
  const fs::path in_persistent = a.picture(a.persistent_assets(), name);
  const fs::path in_packaged = a.picture(a.packaged_assets(), name);
  EXPECT_EQ(asset_path(a.paths, a.packaged(), name), in_packaged);
  EXPECT_EQ(asset_path(a.paths, a.persistent(), name), in_persistent);
  // Third in the external copy's order.
  fs::remove(in_packaged);
  EXPECT_EQ(asset_path(a.paths, a.external(), name), in_persistent);
  // Backslashes read as slashes.
  EXPECT_EQ(asset_path(a.paths, a.external(), "img2img_thumbs\\pattern_remix.png"), in_persistent);
}

TEST(CatalogAssets, ANameFoundNowhereStaysUnderTheFirstFolder) {
  Assets a;
  a.picture(a.external_assets(), "entry_cards/other.png");
  // The name under the first folder, which need not exist.
  EXPECT_EQ(asset_path(a.paths, a.packaged(), "entry_cards/none.png"), a.packaged_assets() / "entry_cards/none.png");
  // An empty name gives the first folder of the order that exists.
  EXPECT_EQ(asset_path(a.paths, a.packaged(), ""), a.external_assets() / "");
  EXPECT_FALSE(fs::exists(a.packaged_assets()));
}

TEST(CatalogAssets, FollowsAReloadToAnotherCopy) {
  Assets a;
  a.write_text(a.packaged(), "{\"version\": 1}");
  EntryCatalog catalog(a.paths, {});
  const fs::path in_persistent = a.picture(a.persistent_assets(), "entry_cards/h.png");
  const fs::path in_packaged = a.picture(a.packaged_assets(), "entry_cards/h.png");
  EXPECT_EQ(catalog.asset_path("entry_cards/h.png"), in_packaged);
  a.write_text(a.persistent(), "{\"version\": 1}");
  ASSERT_TRUE(catalog.reload_entry_catalog_if_changed());
  EXPECT_EQ(catalog.asset_path("entry_cards/h.png"), in_persistent);
}

TEST(CatalogAssets, NamesThatLeaveTheFoldersFindNothing) {
  Assets a;
  const fs::path secret = a.tmp / "secret.txt";
  write_file(secret, "secret");
  a.picture(a.packaged_assets(), "entry_cards/ok.png");
  fs::create_directories(a.external_assets() / "managed");
  fs::create_symlink(secret, a.external_assets() / "managed" / "qr.png");
  fs::create_symlink(a.tmp.path(), a.external_assets() / "up");
  // A link that stays inside its folder is followed.
  fs::create_symlink(a.packaged_assets() / "entry_cards" / "ok.png", a.packaged_assets() / "inner.png");

  const std::vector<std::string> hostile = {
      secret.string(),
      "../../secret.txt",
      "entry_cards/../../../secret.txt",
      "..\\..\\secret.txt",
      "managed/qr.png",  // a link out of the external folder
      "up/secret.txt",   // through a linked folder
      "/etc/passwd",
  };
  for (const std::string& name : hostile) {
    SCOPED_TRACE(name);
    EXPECT_EQ(asset_path(a.paths, a.external(), name), fs::path());
    EXPECT_EQ(asset_path(a.paths, a.packaged(), name), fs::path());
  }
  EXPECT_EQ(asset_path(a.paths, a.packaged(), "inner.png"), a.packaged_assets() / "inner.png");
  EXPECT_EQ(asset_path(a.paths, a.external(), "entry_cards/ok.png"), a.packaged_assets() / "entry_cards/ok.png");
}

}  // namespace
}  // namespace kestrune::catalog
