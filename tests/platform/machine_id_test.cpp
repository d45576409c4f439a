// The computer's identifier: the first source that holds one, trimmed; empty
// or missing sources are passed over.
#include "platform/machine_id.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kestrune::platform {
namespace {

TEST(MachineId, FirstSourceHoldingAnIdentifierWins) {
  kestrune::testing::TempDir dir;
  const auto systemd = dir / "machine-id";
  const auto dbus = dir / "dbus-machine-id";
  const auto missing = dir / "missing";
  struct Case {
    const char* name;
    const char* systemd;  // nullptr: no file
    const char* dbus;
    std::optional<std::string> expected;
  };
  // Spaces, carriage returns and newlines are cut from both ends, so "  0123abcd \r\n" gives
  // "0123abcd". A file with nothing else in it, such as " \n", counts as empty and the next source
  // is asked.
  const Case cases[] = {
      {"systemd", "0123abcd\n", "ffff\n", "0123abcd"},
      {"trimmed", "  0123abcd \r\n", nullptr, "0123abcd"},
      {"empty systemd file falls back", "", "ffff\n", "ffff"},
      {"blank systemd line falls back", " \n", "ffff", "ffff"},
      {"no systemd file falls back", nullptr, "ffff\n", "ffff"},
      {"neither", nullptr, nullptr, std::nullopt},
      {"both empty", "", "\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // A nullptr case writes no file, so one left by the case before would be read in its place.
    std::filesystem::remove(systemd);
    std::filesystem::remove(dbus);
    if (c.systemd) kestrune::testing::write_file(systemd, c.systemd);
    if (c.dbus) kestrune::testing::write_file(dbus, c.dbus);
    // The order of the list is the order of preference: with both files filled, systemd wins.
    EXPECT_EQ(machine_id({systemd, dbus}), c.expected) << c.name;
  }
  // A missing file gives no identifier and does not throw.
  EXPECT_EQ(machine_id({missing}), std::nullopt);
}

}  // namespace
}  // namespace kestrune::platform
