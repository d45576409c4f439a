// Tcl/Tk library folders and the certificate bundle beside the executable.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/tls_trust.h"
#include "entry/runtime_paths.h"
#include "support/test_support.h"

namespace kestrune::entry {
namespace {

namespace fs = std::filesystem;

// Checks how configure_runtime_paths turns the contents of a runtime folder into the Tcl, Tk and
// certificate variables of the process. Each test fills a temporary folder, sets the inherited
// values, makes the call and reads the environment back. This helper keeps an unset variable
// (nullopt) apart from an empty one, a difference the last test depends on.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(RuntimePaths, LibraryFolderChoice) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // created in the runtime folder
    std::optional<std::string> expect_tcl;  // relative to the runtime folder, or "inherited"
  };
  // A folder counts only when it holds init.tcl, and tcl/tcl8.6 is preferred to tcl8.6. In the
  // third row the preferred folder exists but has only other.tcl, so the choice falls to tcl8.6.
  const std::vector<Case> cases = {
      {"only beside", {"tcl8.6/init.tcl"}, "tcl8.6"},
      {"inside tcl wins", {"tcl/tcl8.6/init.tcl", "tcl8.6/init.tcl"}, "tcl/tcl8.6"},
      {"inside without init.tcl does not count", {"tcl/tcl8.6/other.tcl", "tcl8.6/init.tcl"}, "tcl8.6"},
      {"none qualifies: inherited stays", {"tcl/tcl8.6/other.tcl"}, "inherited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    for (const auto& f : c.files) testing::write_file(dir / f, "");
    testing::EnvGuard guard;
    guard.set("TCL_LIBRARY", "/inherited/tcl").set("TK_LIBRARY", "/inherited/tk");
    configure_runtime_paths(dir.path());
    if (*c.expect_tcl == "inherited") EXPECT_EQ(env("TCL_LIBRARY"), "/inherited/tcl");
    else EXPECT_EQ(env("TCL_LIBRARY"), (dir / *c.expect_tcl).string());
    // No row creates a tk.tcl, so this stays inherited even when the Tcl folder changes: the two
    // are decided separately.
    EXPECT_EQ(env("TK_LIBRARY"), "/inherited/tk");
  }
}

TEST(RuntimePaths, TkFolderNeedsTkTcl) {
  testing::TempDir dir;
  testing::write_file(dir / "tcl/tk8.6/tk.tcl", "");
  testing::EnvGuard guard;
  guard.set("TK_LIBRARY", std::nullopt);
  configure_runtime_paths(dir.path());
  EXPECT_EQ(env("TK_LIBRARY"), (dir / "tcl/tk8.6").string());
}

TEST(RuntimePaths, FoundBundleIsTheDefaultTrustStoreAndLeavesOtherVariables) {
  testing::TempDir dir;
  testing::write_file(dir / "cacert.pem", "pem");
  testing::write_file(dir / "certs/cacert.pem", "pem");
  testing::EnvGuard guard;
  guard.set("SSL_CERT_FILE", "/missing/one.pem").set("CURL_CA_BUNDLE", "/missing/two.pem");
  configure_runtime_paths(dir.path());
  EXPECT_EQ(env("SSL_CERT_FILE"), (dir / "certs/cacert.pem").string());
  // Both places hold a bundle and the one in certs wins, for the variable and for the program's
  // own default alike.
  EXPECT_EQ(default_ca_bundle(), dir / "certs/cacert.pem");
  // A found bundle leaves this value alone although its file is missing; without a bundle it would
  // be unset, as the next test shows.
  EXPECT_EQ(env("CURL_CA_BUNDLE"), "/missing/two.pem");
}

TEST(RuntimePaths, WithoutBundleOnlyVariablesNamingMissingFilesGo) {
  testing::TempDir dir;
  testing::write_file(dir / "real.pem", "pem");
  testing::EnvGuard guard;
  guard.set("SSL_CERT_FILE", "/missing/one.pem").set("CURL_CA_BUNDLE", (dir / "real.pem").string());
  configure_runtime_paths(dir.path());
  EXPECT_EQ(env("SSL_CERT_FILE"), std::nullopt);
  EXPECT_EQ(env("CURL_CA_BUNDLE"), (dir / "real.pem").string());

  // Second round: an empty value names no file and stays empty, while a relative path to a missing
  // file is unset like an absolute one.
  guard.set("SSL_CERT_FILE", "").set("CURL_CA_BUNDLE", "relative-missing.pem");
  configure_runtime_paths(dir.path());
  EXPECT_EQ(env("SSL_CERT_FILE"), "");
  EXPECT_EQ(env("CURL_CA_BUNDLE"), std::nullopt);
}

}  // namespace
}  // namespace kestrune::entry
