// The desktop's secret store as a source of keys: a private D-Bus session with
// GNOME Keyring holding items stored by `secret-tool`, as a seller would, and
// the same session without a store. The lookup runs in a child process of its
// own (this program again), since the D-Bus library keeps one session bus for
// a process's whole life.
#include "platform/secret_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/keystore.h"
#include "support/test_support.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

constexpr const char* kProbe = "KESTRUNE_SECRET_STORE_PROBE";

// Run only as the child: the keys from the environment, then from the store,
// printed one per line for the parent to read.
TEST(SecretStoreProbe, PrintsTheKeysAfterTheLookup) {
  if (!std::getenv(kProbe)) KESTRUNE_SKIP_CHILD_ENTRY("run by the secret store tests");
  KeyStore::instance().clear();
  KeyStore::instance().load_from_environment();
  const int added = load_keys_from_secret_store();
  for (const auto& [name, value] : KeyStore::instance().snapshot()) std::printf("key %s=%s\n", name.c_str(), value.c_str());
  std::printf("added %d\n", added);
  for (const std::string& name : locked_key_variables()) std::printf("locked %s\n", name.c_str());
  std::printf("missing key: %s\n", missing_key_sentence().c_str());
}

bool tools_available() {
  for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool",
                           "/usr/bin/dbus-send"})
    if (::access(tool, X_OK) != 0) return false;
  return true;
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// Whether the login keyring is locked, as "boolean true" or "boolean false";
// nothing while the keyring does not exist yet.
constexpr const char* kLoginLocked =
    "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets/collection/login "
    "org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null";

// A shell script for `dbus-run-session`: `keyring` starts GNOME Keyring with an
// unlocked login keyring and stores `items` ("application variable value"
// lines), then the probe runs; last, whether a store owns its name then.
// The items are stored once the login keyring shows unlocked, so that its
// unlock can never come after them (nor after a test's lock). Nothing is sent
// to the store's name before the daemon owns it: the bus would start another
// daemon for it, one without the unlocked keyring.
std::string session_script(bool keyring, const std::string& items, const std::string& after = "") {
  std::string script = "set -u\n";
  if (keyring) {
    script += R"sh(printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
trap 'kill $keyring 2>/dev/null; wait $keyring 2>/dev/null' EXIT
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true'; do
  i=$((i+1)); [ $i -gt 600 ] && { echo "no keyring"; exit 3; }; sleep 0.05
done
until )sh" + std::string(kLoginLocked) + R"sh( | grep -q 'boolean false'; do
  i=$((i+1)); [ $i -gt 600 ] && { echo "no unlocked login keyring"; exit 3; }; sleep 0.05
done
)sh";
    script += "printf '%s\\n' \"" + items + "\" | while read -r app var value; do\n"
              "  [ -n \"$app\" ] || continue\n"
              "  printf '%s\\n' \"$value\" | timeout 30 secret-tool store --label=\"KestruneAI $var\" application \"$app\" "
              "variable \"$var\" || exit 4\n"
              "done\n";
  }
  // A prompt would hold the probe: it is given a minute, not the test's whole time.
  script += "timeout 60 \"$0\" --gtest_filter=SecretStoreProbe.* || exit 5\n";
  script += after;
  script += "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true' "
            "&& echo 'store running' || echo 'no store running'\n";
  return script;
}

testing::RunResult run_session(const TempDir& dir, const std::string& script, std::vector<std::string> env = {}) {
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  env.insert(env.end(), {std::string(kProbe) + "=1", "HOME=" + dir.path().string(),
                         "XDG_DATA_HOME=" + (dir / "data").string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                         "XDG_CONFIG_HOME=" + (dir / "config").string()});
  for (const char* key : {"QVRN_IMAGE_API_KEY", "QVRN_CHAT_API_KEY", "QVRN_KEIK_VIDEO_API_KEY", "QVRN_YMAN_VIDEO_API_KEY"})
    if (std::getenv(key)) env.emplace_back(key);  // unset in the child
  return testing::run_program({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script, self_path()}, env, 120);
}

TEST(SecretStore, AddsOnlyTheProgramsKeysThatTheEnvironmentLacksAndChangesNothing) {
  if (!tools_available()) GTEST_SKIP() << "no D-Bus session tools or GNOME Keyring";
  TempDir dir;
  const std::string items =
      "kestruneai QVRN_IMAGE_API_KEY sk-image-from-store\n"
      "kestruneai QVRN_CHAT_API_KEY sk-chat-from-store\n"
      "kestruneai QVRN_KEIK_VIDEO_API_KEY sk-keik-from-store\n"
      "kestruneai QVRN_YMAN_VIDEO_API_KEY sk-yman-from-store\n"
      "someone-else QVRN_TITLE_OPENAI_API_KEY sk-not-ours\n"
      "kestruneai HOME /not/a/key\n";
  // What the store holds afterwards, item by item: the same six.
  const std::string after =
      "secret-tool search --all application kestruneai 2>&1 | grep -c '^attribute.variable' "
      "| sed 's/^/items /'\n";
  const auto r = run_session(dir, session_script(true, items, after),
                             {"QVRN_KEIK_VIDEO_API_KEY=sk-keik-from-env", "QVRN_YMAN_VIDEO_API_KEY="});
  ASSERT_EQ(r.status, 0) << r.output;
  const auto has = [&](const std::string& line) { return r.output.find(line + "\n") != std::string::npos; };
  EXPECT_TRUE(has("key QVRN_IMAGE_API_KEY=sk-image-from-store")) << r.output;
  EXPECT_TRUE(has("key QVRN_CHAT_API_KEY=sk-chat-from-store")) << "the line end `echo` adds is dropped\n" << r.output;
  EXPECT_TRUE(has("key QVRN_KEIK_VIDEO_API_KEY=sk-keik-from-env")) << "the environment wins\n" << r.output;
  EXPECT_TRUE(has("key QVRN_YMAN_VIDEO_API_KEY=sk-yman-from-store")) << "an empty variable is none\n" << r.output;
  EXPECT_TRUE(has("added 3")) << r.output;
  EXPECT_EQ(r.output.find("sk-not-ours"), std::string::npos) << "another program's item\n" << r.output;
  EXPECT_EQ(r.output.find("/not/a/key"), std::string::npos) << "not a key variable\n" << r.output;
  EXPECT_TRUE(has("items 5")) << "nothing stored or removed\n" << r.output;
}

TEST(SecretStore, ALockedKeyringIsLeftLockedWithoutAPrompt) {
  if (!tools_available()) GTEST_SKIP() << "no D-Bus session tools or GNOME Keyring";
  TempDir dir;
  std::string script = session_script(true, "kestruneai QVRN_IMAGE_API_KEY sk-image-from-store\n");
  // Lock the keyring between storing and the probe.
  const std::string probe = "timeout 60 \"$0\" --gtest_filter";
  script.insert(script.find(probe),
                "timeout 30 dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login "
                ">/dev/null || exit 6\n" +
                    std::string(kLoginLocked) +
                    " | grep -q 'boolean true' || { echo 'the lock did not take'; exit 7; }\n");
  const auto r = run_session(dir, script);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("added 0\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("sk-image-from-store"), std::string::npos) << r.output;
  // The seller is told the keyring is locked and what to do on their own
  // desktop, not sent to an administrator there is none of.
  EXPECT_NE(r.output.find("locked QVRN_IMAGE_API_KEY\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("missing key: 所选图片模型的密钥保存在桌面钥匙环中，但钥匙环已锁定：请先解锁钥匙环（输入登录密码）后重新打开软件，"
                          "或在启动前导出环境变量 QVRN_IMAGE_API_KEY。\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("联系管理员"), std::string::npos) << r.output;
}

TEST(SecretStore, NoStoreRunningAddsNothingAndStartsNone) {
  if (!tools_available()) GTEST_SKIP() << "no D-Bus session tools or GNOME Keyring";
  TempDir dir;
  // GNOME Keyring is installed, so the bus could start it on demand.
  const auto r = run_session(dir, session_script(false, ""));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("added 0\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("no store running\n"), std::string::npos) << r.output;
}

TEST(SecretStore, NoSessionBusIsNotLaunched) {
  TempDir dir;
  EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt).set("XDG_RUNTIME_DIR", dir.path().string());
  EXPECT_FALSE(session_bus_reachable());
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_FALSE(session_bus_reachable());
  EXPECT_TRUE(secret_store_values([](const std::string&) { return true; }).empty());
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "bus").string());
  EXPECT_TRUE(session_bus_reachable());
}

}  // namespace
}  // namespace kestrune::platform
