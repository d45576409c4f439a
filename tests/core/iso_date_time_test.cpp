// The one reader of ISO 8601 dates: which forms it takes, what it reports of
// each, and the instants they name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/iso_date_time.h"

namespace kestrune {
namespace {

using IsoZone = IsoDateTime::Zone;

// Each row gives the text and what must be reported for it. A row that names only the text and
// true expects no time, no fraction and no zone, by the defaults of Case.
TEST(IsoDateTime, ReadsEachFormAndReportsWhatWasWritten) {
  struct Case {
    std::string text;
    // When this is false the remaining fields are not looked at.
    bool read;
    int time_fields = 0;
    int microsecond = 0;
    char mark = 0;
    // The character that introduced the fraction, '.' or ',', or 0 when there was none. "15." has
    // a mark but no digits, which is why the mark and the digit count are checked separately.
    int fraction_digits = 0;
    IsoZone zone = IsoZone::none;
    int offset = 0;
  };
  // Digits past the sixth are cut off but still counted: ",123456789" gives 123456 microseconds
  // and 9 digits. Offsets are signed seconds, with or without colons, so "-0430" is -16200 and
  // "+01:02:03" is 3600 + 120 + 3 = 3723.
  const std::vector<Case> cases = {
      {"2024-05-01", true},
      {"2024-02-30", true},  // the month's length is the instant's rule
      {"2024-05-01T08", true, 1},
      {"2024-05-01 08:30", true, 2},
      {"2024-05-01T08:30:15", true, 3},
      {"2024-05-01T08:30:15.5", true, 3, 500000, '.', 1},
      {"2024-05-01T08:30:15,123456789", true, 3, 123456, ',', 9},
      {"2024-05-01T08:30:15.", true, 3, 0, '.', 0},
      {"2024-05-01T08:30:15Z", true, 3, 0, 0, 0, IsoZone::utc_letter},
      {"2024-05-01T08:30+08:00", true, 2, 0, 0, 0, IsoZone::offset, 8 * 3600},
      {"2024-05-01T08-0430", true, 1, 0, 0, 0, IsoZone::offset, -(4 * 3600 + 30 * 60)},
      {"2024-05-01T08:30:15+01:02:03", true, 3, 0, 0, 0, IsoZone::offset, 3723},
      {"2024-05-01T08+02", true, 1, 0, 0, 0, IsoZone::offset, 7200},
      // Not dates.
      {"", false},
      {"2024-5-01", false},
      {"-024-05-01", false},
      {"2024-05- 1", false},
      {"２０２４-05-01", false},  // ASCII digits only
      {"2024-13-01", false},
      {"2024-00-10", false},
      {"2024-05-32", false},
      {"2024-05-00", false},
      {"2024-05-01T", false},
      {"2024-05-01T0", false},
      {"2024-05-01T24:00", false},
      {"2024-05-01T08:60", false},
      {"2024-05-01T08:30:60", false},
      {"2024-05-01T08:3", false},
      {"2024-05-01X08:30", false},
      {"2024-05-01Z", false},      // an offset needs a time
      {"2024-05-01T08.5", false},  // a fraction needs the seconds
      {"2024-05-01T08:30z", false},
      {"2024-05-01T08:30Z ", false},
      {"2024-05-01T08:30+24:00", false},
      {"2024-05-01T08:30+0860", false},
      {"2024-05-01T08:30+8", false},
      {"2024-05-01T08:30+08:00 trailing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_iso_date_time(c.text);
    ASSERT_EQ(got.has_value(), c.read);
    // The ASSERT above has already settled that a refusal was expected, and there is no value to
    // read.
    if (!got) continue;
    EXPECT_EQ(got->time_fields, c.time_fields);
    EXPECT_EQ(got->microsecond, c.microsecond);
    EXPECT_EQ(got->fraction_mark, c.mark);
    EXPECT_EQ(got->fraction_digits, c.fraction_digits);
    EXPECT_EQ(got->zone, c.zone);
    EXPECT_EQ(got->offset_seconds, c.offset);
  }
}

TEST(IsoDateTime, InstantsTakeTheOffsetAndTheCalendar) {
  using namespace std::chrono;
  // Runs both steps, reading and then turning the parts into an instant. Either may refuse, and
  // the result does not tell which one did.
  const auto instant = [](std::string_view text) {
    const auto when = parse_iso_date_time(text);
    return when ? iso_instant(*when) : std::nullopt;
  };
  const auto ten = time_point_cast<microseconds>(sys_days(year{2026} / 5 / 7)) + hours(10);
  // The offset is subtracted from the written time: 18:00 at +08:00 and 05:30 at -04:30 are both
  // 10:00 UTC. A time without a zone counts as UTC. 01:00 on the 8th less 15 hours falls back to
  // 10:00 on the 7th.
  EXPECT_EQ(instant("2026-05-07T10:00:00Z"), ten);
  EXPECT_EQ(instant("2026-05-07T18:00:00+08:00"), ten);
  EXPECT_EQ(instant("2026-05-07T05:30-04:30"), ten);
  EXPECT_EQ(instant("2026-05-07T10"), ten);
  EXPECT_EQ(instant("2026-05-08T01:00+15:00"), ten);
  EXPECT_EQ(instant("2024-02-29"), time_point_cast<microseconds>(sys_days(year{2024} / 2 / 29)));
  EXPECT_EQ(instant("2025-02-29"), std::nullopt);
  EXPECT_EQ(instant("2024-04-31"), std::nullopt);
  EXPECT_EQ(instant("0000-01-01"), std::nullopt);
}

}  // namespace
}  // namespace kestrune
