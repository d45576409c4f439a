#include <gtest/gtest.h>

#include "catalog/catalog_paths.h"
#include "service/updater.h"
#include "support/test_support.h"

namespace kestrune::service {
namespace {

// Bundles must land where the catalogue looks for its per-user copy, with or
// without the Windows-style variables.
TEST(UpdaterEntryRoot, IsTheCatalogueFolderAndIsCreated) {
  testing::TempDir tmp;
  const fs::path tail = fs::path("KestruneAI") / "客户端入口缓存";
  for (const bool windows_style : {false, true}) {
    testing::EnvGuard env;
    env.set("LOCALAPPDATA", windows_style ? std::optional<std::string>((tmp / "local").string()) : std::nullopt)
        .set("APPDATA", std::nullopt)
        .set("XDG_DATA_HOME", (tmp / "xdg").string());
    const fs::path expected = (windows_style ? tmp / "local" : tmp / "xdg") / tail;
    EXPECT_EQ(catalog::persistent_entry_root(), expected);
    EXPECT_EQ(entry_root(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
  }
}

}  // namespace
}  // namespace kestrune::service
