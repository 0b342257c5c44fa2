#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"

namespace kbpush::base {
namespace {

TEST(FormatRFC3339Test, WritesTheInstantInItsOwnZone) {
  struct Case {
    ZonedTime time;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {{1714551630, 2 * 3600}, "2024-05-01T10:20:30+02:00"},
      {{1714578630, -(5 * 3600 + 30 * 60)}, "2024-05-01T10:20:30-05:30"},
      {{1714551630, 0}, "2024-05-01T08:20:30Z"},
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{0, -3600}, "1969-12-31T23:00:00-01:00"},
      {{1709251199, 0}, "2024-02-29T23:59:59Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {{0, 14 * 3600}, "1970-01-01T14:00:00+14:00"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(c.time), c.want);
  }
}

// Around the ends of what the calendar library holds (years +-32767) and
// the other years where a date computation tends to slip.
TEST(FormatRFC3339Test, KeepsTheCalendarAtEveryYearBoundary) {
  struct Case {
    std::int64_t unixSeconds;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {-62135596800, "0001-01-01T00:00:00Z"},
      {-62135596801, "0000-12-31T23:59:59Z"},
      {-62167219201, "-001-12-31T23:59:59Z"},
      {-4294967296, "1833-11-24T17:31:44Z"},
      {2147483647, "2038-01-19T03:14:07Z"},
      {2147483648, "2038-01-19T03:14:08Z"},
      {4294967296, "2106-02-07T06:28:16Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {971890963199, "32767-12-31T23:59:59Z"},
      {971890963200, "32768-01-01T00:00:00Z"},
      {-1096193779200, "-32767-01-01T00:00:00Z"},
      {-1096193779201, "-32768-12-31T23:59:59Z"},
      {1000000000000000, "31690708-07-05T01:46:40Z"},
      {-1000000000000000, "-31686769-06-29T22:13:20Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339({c.unixSeconds, 0}), c.want) << c.unixSeconds;
  }
}

TEST(ParseRFC3339Test, KeepsTheWrittenOffset) {
  struct Case {
    std::string_view text;
    ZonedTime want;
    std::string_view formatted;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T10:20:30+02:00", {1714551630, 7200}, "2024-05-01T10:20:30+02:00"},
      {"2024-05-01T10:20:30.999999999+02:00", {1714551630, 7200}, "2024-05-01T10:20:30+02:00"},
      {"2024-05-01T15:50:30.5-05:30",
       {1714578630 + 5 * 3600 + 30 * 60, -19800},
       "2024-05-01T15:50:30-05:30"},
      {"2024-05-01T08:20:30Z", {1714551630, 0}, "2024-05-01T08:20:30Z"},
      {"2024-05-01T08:20:30+00:00", {1714551630, 0}, "2024-05-01T08:20:30Z"},
      {"2024-05-01t08:20:30z", {1714551630, 0}, "2024-05-01T08:20:30Z"},
      {"2024-02-29T23:59:59Z", {1709251199, 0}, "2024-02-29T23:59:59Z"},
      {"2000-02-29T00:00:00+23:59", {951782400 - 86340, 86340}, "2000-02-29T00:00:00+23:59"},
  };
  for (const auto& c : cases) {
    const std::optional<ZonedTime> parsed = parseRFC3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.want) << c.text;
    EXPECT_EQ(formatRFC3339(*parsed), c.formatted);
  }
}

TEST(ParseRFC3339Test, RejectsMalformedOrOutOfRangeText) {
  for (const std::string_view text : {
           "",
           "2024-05-01",
           "2024-05-01T10:20:30",
           "2024-05-01 10:20:30Z",
           " 2024-05-01T10:20:30Z",
           "2024-05-01T10:20:30Z ",
           "2024-05-01T10:20:30+02:00\n",
           "2024-5-01T10:20:30Z",
           "2024-05-01T10:20:30.Z",
           "2024-05-01T10:20:30,5Z",
           "2024-05-01T10:20:30+0200",
           "2024-05-01T10:20:30+02",
           "2024-00-01T10:20:30Z",
           "2024-13-01T10:20:30Z",
           "2024-05-00T10:20:30Z",
           "2024-04-31T10:20:30Z",
           "2023-02-29T10:20:30Z",
           "1900-02-29T10:20:30Z",
           "2024-05-01T24:00:00Z",
           "2024-05-01T10:60:30Z",
           "2024-05-01T10:20:60Z",
           "2024-05-01T10:20:30+24:00",
           "2024-05-01T10:20:30+02:60",
           "+024-05-01T10:20:30Z",
       }) {
    EXPECT_EQ(parseRFC3339(text), std::nullopt) << text;
  }
}

TEST(NowLocalTest, CarriesTheLocalZoneOffset) {
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  // POSIX zone rule: the name, then the offset west of UTC, so this is UTC+05:30.
  setenv("TZ", "KBT-05:30", 1);
  tzset();
  const std::time_t before = std::time(nullptr);
  const ZonedTime now = nowLocal();
  const std::time_t after = std::time(nullptr);
  if (previous) {
    setenv("TZ", previous->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(now.offsetSeconds, 5 * 3600 + 30 * 60);
  EXPECT_GE(now.unixSeconds, before);
  EXPECT_LE(now.unixSeconds, after);
}

}  // namespace
}  // namespace kbpush::base
