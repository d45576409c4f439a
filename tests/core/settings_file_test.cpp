/*
 * Checks loading and saving of settings with real files in temporary folders. Two stores work
 * together: settings.json in the app folder holds the plain settings, and a sealed cache in the
 * per-user folder holds the provider keys, which a save keeps out of the file and a load puts
 * back. A marker file records that the one-time clearing of "api_key" has run, so many tests call
 * mark_cleared first to keep that step out of the way. Typical tests save, look at the raw bytes,
 * and load again.
 */
#include "core/settings_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/uregex.h"
#include "platform/seal.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::EnvGuard;
using testing::read_file;
using testing::TempDir;
using testing::names_in;
using testing::write_file;
using testing::contains;

// Member order aside: keys put back from the cache may land in another place.
nlohmann::json unordered(const ojson& v) { return nlohmann::json::parse(v.dump()); }

// Every per-user folder points into a temporary folder; the settings file
// lives in its own "app" folder there.
class SettingsFileTest : public ::testing::Test {
 protected:
  SettingsFileTest() {
    env_.set("APPDATA", (tmp_ / "roaming").string())
        .set("LOCALAPPDATA", (tmp_ / "local").string())
        .set("HOME", (tmp_ / "home").string())
        .set("XDG_CONFIG_HOME", (tmp_ / "xdg-config").string())
        .set("XDG_DATA_HOME", (tmp_ / "xdg-data").string());
    // Only the app folder is made here; the per-user folders named above are not.
    fs::create_directories(app_);
  }

  fs::path settings_path() const { return app_ / "settings.json"; }
  // Spelled out by hand and not taken from api_key_reset_marker(), so the tests pin the place
  // itself.
  fs::path marker() const { return tmp_ / "roaming" / "Pelorin_Auth" / "api_key_reset_done.flag"; }
  // Stands for a clearing done earlier; the content has the same date and time form that a load
  // writes.
  void mark_cleared() { write_file(marker(), "2026-05-07 09:15:02"); }

  // Must stay ahead of app_, whose initializer reads it; members are set up in the order they are
  // declared.
  TempDir tmp_;
  EnvGuard env_;
  fs::path app_ = tmp_ / "app";
};

TEST_F(SettingsFileTest, PathsLiveInTheRoamingFolder) {
  EXPECT_EQ(settings_file(app_), app_ / "settings.json");
  EXPECT_EQ(auth_appdata_dir(), tmp_ / "roaming" / "Pelorin_Auth");
  EXPECT_EQ(api_key_reset_marker(), marker());
  // Only the folder of the cache is pinned, not its file name.
  EXPECT_EQ(provider_key_cache_file().parent_path(), auth_appdata_dir());
}

TEST_F(SettingsFileTest, MarkerFolderFollowsThePerUserFolderRules) {
  struct Case {
    std::string label;
    std::optional<std::string> appdata, xdg_config;
    fs::path expected;
  };
  // An empty APPDATA counts as unset. XDG_CONFIG_HOME is next in line, and ".config" below HOME
  // comes last.
  const std::vector<Case> cases = {
      {"APPDATA unset", std::nullopt, (tmp_ / "xdg-config").string(), tmp_ / "xdg-config" / "Pelorin_Auth"},
      {"APPDATA empty", "", (tmp_ / "xdg-config").string(), tmp_ / "xdg-config" / "Pelorin_Auth"},
      {"nothing set", std::nullopt, std::nullopt, tmp_ / "home" / ".config" / "Pelorin_Auth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EnvGuard env;
    // Each row sets both variables, so no row depends on the one before it.
    env.set("APPDATA", c.appdata).set("XDG_CONFIG_HOME", c.xdg_config);
    EXPECT_EQ(auth_appdata_dir(), c.expected);
    // With no marker in the new folder yet, this load has to write one, which shows where it
    // lands.
    EXPECT_EQ(load_settings(app_), ojson::object());
    EXPECT_TRUE(fs::exists(c.expected / "api_key_reset_done.flag"));
  }
}

TEST_F(SettingsFileTest, FirstLoadWithoutFileWritesOnlyTheMarker) {
  EXPECT_EQ(load_settings(app_), ojson::object());
  // A load with nothing to read must not create a settings file.
  EXPECT_FALSE(fs::exists(settings_path()));
  ASSERT_TRUE(fs::exists(marker()));
  EXPECT_TRUE(Regex(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})").full_match(read_file(marker())))
      << read_file(marker());
}

TEST_F(SettingsFileTest, PackagedImageKeyIsClearedOnce) {
  write_file(settings_path(), R"({"output_dir": "D:/出图", "api_key": "sk-packaged", "ui_theme": "dark"})");
  ojson first = load_settings(app_);
  // The caller sees the cleared key as an empty string in its old place, while the rewritten file
  // has no such member at all.
  EXPECT_EQ(first.dump(), R"({"output_dir":"D:/出图","api_key":"","ui_theme":"dark"})");
  EXPECT_FALSE(contains(read_file(settings_path()), "sk-packaged"));
  EXPECT_EQ(read_file(settings_path()), "{\r\n  \"output_dir\": \"D:/出图\",\r\n  \"ui_theme\": \"dark\"\r\n}");
  EXPECT_TRUE(fs::exists(marker()));

  // Once done, a key put back into the file is left alone.
  const std::string again = R"({"api_key": "sk-user", "ui_theme": "dark"})";
  write_file(settings_path(), again);
  EXPECT_EQ(load_settings(app_)["api_key"], "sk-user");
  // Same bytes as written, so the second load did not rewrite the file.
  EXPECT_EQ(read_file(settings_path()), again);
}

TEST_F(SettingsFileTest, UnsetImageKeyWritesOnlyTheMarker) {
  // An empty string, null, 0, false, an empty list and a missing member all count as no key, so
  // there is nothing to clear.
  const std::vector<std::string> files = {
      R"({"api_key": "", "a": 1})", R"({"api_key": null, "a": 1})", R"({"a": 1})",
      R"({"api_key": 0, "a": 1})",  R"({"api_key": false})",        R"({"api_key": [], "b": {}})",
  };
  for (const auto& text : files) {
    SCOPED_TRACE(text);
    // The load of the round before left a marker, and with it the step under test would be
    // skipped.
    fs::remove(marker());
    write_file(settings_path(), text);
    EXPECT_EQ(load_settings(app_), ojson::parse(text));
    // The compact text differs from the form a save writes, so equal bytes prove that no rewrite
    // took place.
    EXPECT_EQ(read_file(settings_path()), text);
    EXPECT_TRUE(fs::exists(marker()));
  }
}

TEST_F(SettingsFileTest, UnusableFileReadsEmptyAndIsLeftAlone) {
  // Covers valid JSON that is no object, broken or blank text, and a byte that is not valid UTF-8.
  const std::vector<std::string> files = {
      "[1, 2]", "\"text\"", "42", "{broken", "", "   ", "{\"a\": \"\xff\"}",
      "\xEF\xBB\xBF{\"a\": 1}",  // a byte-order mark is not the written form
  };
  for (const auto& text : files) {
    SCOPED_TRACE(text);
    write_file(settings_path(), text);
    EXPECT_EQ(load_settings(app_), ojson::object());
    EXPECT_EQ(read_file(settings_path()), text);
    // Without a marker the clearing is still due, and it runs once the file can be read again.
    EXPECT_FALSE(fs::exists(marker()));  // the clearing did not run
  }
}

TEST_F(SettingsFileTest, SaveWritesTheReadableByteFormAtomically) {
  ojson data = ojson::parse(R"({"prompt": "白底主图", "sizes": ["1024x1024"], "empty": {}, "api_key": "sk-x"})");
  save_settings(data, app_);
  const std::string bytes = read_file(settings_path());
  // The "api_key" passed in is missing here: a save leaves it out of the file.
  EXPECT_EQ(bytes,
            "{\r\n  \"prompt\": \"白底主图\",\r\n  \"sizes\": [\r\n    \"1024x1024\"\r\n  ],\r\n  \"empty\": {}\r\n}");
  // No temporary file may be left beside the result.
  EXPECT_EQ(names_in(app_), std::vector<std::string>{"settings.json"});
  mark_cleared();
  EXPECT_EQ(load_settings(app_), ojson::parse(R"({"prompt": "白底主图", "sizes": ["1024x1024"], "empty": {}})"));
}

TEST_F(SettingsFileTest, SaveFailuresReachTheCaller) {
  EXPECT_THROW(save_settings(ojson::array(), app_), Error);
  EXPECT_THROW(save_settings(ojson::object(), tmp_ / "no-such-folder"), Error);
  // A missing app folder is an error; the save must not create it.
  EXPECT_FALSE(fs::exists(tmp_ / "no-such-folder"));
  {
    SCOPED_TRACE("the key cache cannot be written: the file is not touched either");
    write_file(settings_path(), "{\"a\": 0}");
    // A plain file where the folder belongs makes the cache impossible to write. The settings must
    // then stay as they were, because a file written without its keys would lose them.
    write_file(tmp_ / "roaming" / "Pelorin_Auth", "not a folder");
    EXPECT_THROW(save_settings(ojson::parse(R"({"api_keys_by_provider": {"OpenAI": "sk-1"}})"), app_), Error);
    EXPECT_EQ(read_file(settings_path()), "{\"a\": 0}");
    // Without keys to cache the save goes through.
    save_settings(ojson{{"a", 2}}, app_);
    EXPECT_EQ(read_file(settings_path()), "{\r\n  \"a\": 2\r\n}");
    // Undone so that the next block fails only for its own reason.
    fs::remove(tmp_ / "roaming" / "Pelorin_Auth");
    fs::remove(settings_path());
  }
  {
    SCOPED_TRACE("settings.json is a folder");
    // The folder has something in it, so it cannot simply be replaced by a file.
    fs::create_directories(settings_path() / "keep");
    EXPECT_THROW(save_settings(ojson{{"a", 1}}, app_), Error);
    EXPECT_TRUE(fs::is_directory(settings_path() / "keep"));
    EXPECT_EQ(names_in(app_), std::vector<std::string>{"settings.json"});
  }
}

TEST_F(SettingsFileTest, ProviderKeysAreSealedAndComeBack) {
  mark_cleared();
  // The provider with an empty key is there to show that such an entry is not kept: it is absent
  // from the loaded result below.
  ojson data = ojson::parse(R"({
    "ui_theme": "light",
    "api_keys_by_provider": {"OpenAI": "sk-top-secret-1", "火山引擎": "vk-secret-2", "空": ""},
    "text_to_image": {"model": "m1", "api_keys_by_provider": {"OpenAI": "sk-t2i-secret-3"}}
  })");
  save_settings(data, app_);

  const std::string file = read_file(settings_path());
  for (const char* secret : {"sk-top-secret-1", "vk-secret-2", "sk-t2i-secret-3"}) {
    SCOPED_TRACE(secret);
    EXPECT_FALSE(contains(file, secret));
    EXPECT_FALSE(contains(read_file(provider_key_cache_file()), secret));
  }
  // Not only the values but the whole member has to be gone from the file.
  EXPECT_FALSE(contains(file, "api_keys_by_provider"));

  ojson loaded = load_settings(app_);
  // Comparing the dumps checks member order too: the top-level block comes back at the end, the
  // other one inside "text_to_image".
  EXPECT_EQ(loaded.dump(), ojson::parse(R"({
    "ui_theme": "light",
    "text_to_image": {"model": "m1", "api_keys_by_provider": {"OpenAI": "sk-t2i-secret-3"}},
    "api_keys_by_provider": {"OpenAI": "sk-top-secret-1", "火山引擎": "vk-secret-2"}
  })").dump());

  // A save that carries no key object keeps the cached keys; one that does
  // replaces its own block only.
  save_settings(ojson{{"ui_theme", "dark"}, {"text_to_image", {{"model", "m2"}}}}, app_);
  EXPECT_EQ(load_settings(app_)["api_keys_by_provider"]["OpenAI"], "sk-top-secret-1");
  save_settings(ojson::parse(R"({"api_keys_by_provider": {"B": "kb"}, "text_to_image": {"model": "m3"}})"), app_);
  loaded = load_settings(app_);
  // "OpenAI" is gone because the block is replaced and not merged.
  EXPECT_EQ(loaded["api_keys_by_provider"], ojson::parse(R"({"B": "kb"})"));
  EXPECT_EQ(loaded["text_to_image"]["api_keys_by_provider"], ojson::parse(R"({"OpenAI": "sk-t2i-secret-3"})"));
}

TEST_F(SettingsFileTest, CachedKeysGoBackEvenWhenTheFileCannotBeRead) {
  mark_cleared();
  save_settings(ojson::parse(R"({"api_keys_by_provider": {"OpenAI": "sk-1"}, "text_to_image": {}})"), app_);
  write_file(settings_path(), "{broken");
  // The block "text_to_image" is gone with the file, so only the top level comes back.
  EXPECT_EQ(load_settings(app_), ojson::parse(R"({"api_keys_by_provider": {"OpenAI": "sk-1"}})"));
}

TEST_F(SettingsFileTest, DamagedOrForeignCacheCountsAsEmpty) {
  mark_cleared();
  save_settings(ojson::parse(R"({"api_keys_by_provider": {"OpenAI": "sk-1"}})"), app_);
  std::string sealed = read_file(provider_key_cache_file());
  // XOR with a nonzero value always changes the byte, so the sealed data is certainly damaged.
  sealed[sealed.size() / 2] ^= 0x5A;
  write_file(provider_key_cache_file(), sealed);
  EXPECT_EQ(load_settings(app_), ojson::object());

  // Readable JSON in the shape of the cache's inner content, but not sealed, so its key must not
  // be taken over.
  write_file(provider_key_cache_file(), "{\"blocks\": {\"top\": {\"OpenAI\": \"planted\"}}}");
  EXPECT_EQ(load_settings(app_), ojson::object());

  // The next save starts a fresh cache.
  save_settings(ojson::parse(R"({"api_keys_by_provider": {"OpenAI": "sk-2"}})"), app_);
  EXPECT_EQ(load_settings(app_)["api_keys_by_provider"]["OpenAI"], "sk-2");
}

// The relay's key is the one the service issues: it stays in the key store,
// whoever writes the settings and whatever an older cache still holds.
TEST_F(SettingsFileTest, RelayKeyIsNeverCached) {
  mark_cleared();
  const ojson data = ojson::parse(R"({
    "api_key": "sk-issued-image",
    "api_keys_by_provider": {"OpenAI": "sk-user-1", "中转站": "sk-issued-relay"},
    "text_to_image": {"api_keys_by_provider": {"中转站": "sk-issued-t2i", "Gemini": "g-user-2"}}
  })");
  // A copy to show that the save strips keys from what it writes and not from the caller's object.
  const ojson before = data;
  save_settings(data, app_);
  EXPECT_EQ(data, before);  // the object in memory keeps its clear values

  const std::string file = read_file(settings_path());
  for (const char* secret : {"sk-issued-image", "sk-issued-relay", "sk-issued-t2i", "sk-user-1", "g-user-2"})
    EXPECT_FALSE(contains(file, secret)) << secret;
  ojson loaded = load_settings(app_);
  EXPECT_EQ(loaded["api_keys_by_provider"], ojson::parse(R"({"OpenAI": "sk-user-1"})"));
  EXPECT_EQ(loaded["text_to_image"]["api_keys_by_provider"], ojson::parse(R"({"Gemini": "g-user-2"})"));

  // A legacy clear file moves its user keys into the cache, never the relay's.
  write_file(settings_path(), R"({"api_keys_by_provider": {"中转站": "sk-legacy-relay", "Gemini": "sk-legacy-user"}})");
  loaded = load_settings(app_);
  EXPECT_FALSE(contains(read_file(settings_path()), "sk-legacy"));
  // With an empty file, the keys of the next load can only come from the cache.
  write_file(settings_path(), "{}");
  // The legacy key joined the cached block, and the "OpenAI" key saved before is still there. This
  // differs from a save with a key object, which replaces the block.
  EXPECT_EQ(unordered(load_settings(app_)["api_keys_by_provider"]),
            unordered(ojson::parse(R"({"OpenAI": "sk-user-1", "Gemini": "sk-legacy-user"})")));

  // A cache written before the relay's key was left out gives it back no more.
  ojson old_cache = ojson::parse(R"({"version": 1, "blocks": {"top": {"中转站": "sk-old-relay", "OpenAI": "sk-u"}}})");
  // The second argument must be the text the cache is opened with. Otherwise the cache would count
  // as empty and the user key expected below would be missing.
  write_file(provider_key_cache_file(), platform::seal(old_cache.dump(), "KestruneAI provider-key cache v1"));
  EXPECT_EQ(load_settings(app_)["api_keys_by_provider"], ojson::parse(R"({"OpenAI": "sk-u"})"));
}

// A cache sealed under another user's key opens as no cache at all.
TEST_F(SettingsFileTest, CacheOfAnotherUserGivesNoKeys) {
  mark_cleared();
  save_settings(ojson::parse(R"({"ui_theme": "dark", "api_keys_by_provider": {"OpenAI": "sk-1"}})"), app_);
  EnvGuard other_user;
  // Only this folder changes. The cache lies in the roaming folder and is still found, so the
  // missing key means that it could not be opened.
  other_user.set("LOCALAPPDATA", (tmp_ / "other-local").string());
  EXPECT_EQ(load_settings(app_), ojson::parse(R"({"ui_theme": "dark"})"));
  EXPECT_FALSE(contains(read_file(settings_path()), "sk-1"));
}

TEST_F(SettingsFileTest, LegacyClearKeysMoveIntoTheCacheOnce) {
  mark_cleared();
  write_file(settings_path(), R"({"ui_theme": "dark",
    "api_keys_by_provider": {"OpenAI": "sk-legacy-1"},
    "text_to_image": {"size": "1K", "api_keys_by_provider": {"火山引擎": "vk-legacy-2"}}})");
  ojson loaded = load_settings(app_);
  EXPECT_EQ(loaded["api_keys_by_provider"]["OpenAI"], "sk-legacy-1");
  EXPECT_EQ(loaded["text_to_image"]["api_keys_by_provider"]["火山引擎"], "vk-legacy-2");

  const std::string rewritten = read_file(settings_path());
  // The block "text_to_image" stays with its other member; only the key object inside it is taken
  // out.
  EXPECT_EQ(rewritten, "{\r\n  \"ui_theme\": \"dark\",\r\n  \"text_to_image\": {\r\n    \"size\": \"1K\"\r\n  }\r\n}");
  EXPECT_FALSE(contains(read_file(provider_key_cache_file()), "sk-legacy-1"));

  // The file has no keys any more, so equal content shows that the cache held all of them.
  EXPECT_EQ(unordered(load_settings(app_)), unordered(loaded));
  // The move happens once: the second load leaves the file as it is.
  EXPECT_EQ(read_file(settings_path()), rewritten);
}

TEST_F(SettingsFileTest, CachedKeyWinsOverALegacyClearKey) {
  mark_cleared();
  save_settings(ojson::parse(R"({"api_keys_by_provider": {"OpenAI": "sk-new", "Other": "o-1"}})"), app_);
  // "OpenAI" is in both places with different values, "Third" only in the file and "Other" only in
  // the cache, so the result shows the rule for each case.
  write_file(settings_path(), R"({"api_keys_by_provider": {"OpenAI": "sk-old", "Third": "t-1"}})");
  // The order counts in this comparison: members from the file keep their places and those known
  // only to the cache follow.
  ojson expected = ojson::parse(R"({"api_keys_by_provider": {"OpenAI": "sk-new", "Third": "t-1", "Other": "o-1"}})");
  EXPECT_EQ(load_settings(app_), expected);
  EXPECT_FALSE(contains(read_file(settings_path()), "sk-old"));
  EXPECT_EQ(unordered(load_settings(app_)), unordered(expected));
}

TEST_F(SettingsFileTest, ClearingRewriteAlsoMovesLegacyKeys) {
  // No mark_cleared here, so a single load has to clear the image key and move the provider key.
  write_file(settings_path(), R"({"api_key": "sk-packaged", "api_keys_by_provider": {"OpenAI": "sk-legacy"}})");
  ojson loaded = load_settings(app_);
  EXPECT_EQ(loaded["api_key"], "");
  EXPECT_EQ(loaded["api_keys_by_provider"]["OpenAI"], "sk-legacy");
  // Both members are gone, the cleared one and the moved one.
  EXPECT_EQ(read_file(settings_path()), "{}");
  EXPECT_EQ(load_settings(app_)["api_keys_by_provider"]["OpenAI"], "sk-legacy");
}

TEST_F(SettingsFileTest, UnparsableFileIsMovedAsideBeforeASave) {
  mark_cleared();
  struct Case {
    std::string label;
    std::string old_text;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"broken JSON", "{\"output_dir\": \"D:/图", true},
      {"an array", "[\"keep\"]", true},
      {"a byte-order mark", "\xEF\xBB\xBF{\"keep\": 1}", true},
      {"blank file holds nothing", "  \r\n", false},
      {"a valid object is simply replaced", "{\"a\": 0}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh app folder for each case, so the names counted below belong to this save alone.
    TempDir app;
    write_file(app / "settings.json", c.old_text);
    save_settings(ojson{{"a", 1}}, app.path());
    EXPECT_EQ(read_file(app / "settings.json"), "{\r\n  \"a\": 1\r\n}");
    std::vector<std::string> names = names_in(app.path());
    // Two names are the new file and the old one moved aside. This stops the test before names[1]
    // is read from a shorter list.
    ASSERT_EQ(names.size(), c.moved ? 2u : 1u);
    if (c.moved) {
      EXPECT_TRUE(names[1].starts_with("settings.json.bad-")) << names[1];
      // The old text must survive byte for byte, so that its content can still be recovered by
      // hand.
      EXPECT_EQ(read_file(app / names[1]), c.old_text);
    }
  }
}

}  // namespace
}  // namespace kestrune
