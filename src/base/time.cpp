/*
 * Converts between instants and RFC 3339 text by way of local seconds: formatting adds the offset
 * and splits the sum into a day and a second of that day, while parsing builds the local seconds
 * and subtracts the offset. Calendar rules come from std::chrono, with days outside its range
 * shifted into it first. The parser checks the shape, then the values, and gives nothing at the
 * first mismatch. No state is kept between calls.
 */
#include "base/time.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace kbpush::base {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Division in C++ rounds toward zero, which would put the second before the epoch on day 0. Here
// -1 / 86400 gives 0 with a remainder, the signs differ, and the result is day -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
  // Wider than chrono's year, because whole cycles are added back to it.
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of a day counted from 1970-01-01. chrono's
// years end at +-32767, which no time we format comes near (parsed years
// have four digits, the clock and reply times stay within centuries of
// 1970); a day beyond them still gets its true date rather than a wrapped
// one, moved into range by whole 400-year cycles, over which the calendar
// repeats exactly.
CivilDate civilFromDays(std::int64_t days) {
  // 400 years of 365 days and 97 leap days.
  constexpr std::int64_t kCycleDays = 146097;
  constexpr std::int64_t kFirstDay =
      std::chrono::sys_days(std::chrono::year::min() / 1 / 1).time_since_epoch().count();
  constexpr std::int64_t kLastDay =
      std::chrono::sys_days(std::chrono::year::max() / 12 / 31).time_since_epoch().count();
  std::int64_t cycles = 0;
  if (days < kFirstDay || days > kLastDay) {
    // Rounding down leaves a day from 0 to 146096, a date from 1970 to 2369, well within chrono's
    // range.
    cycles = floorDiv(days, kCycleDays);
    days -= cycles * kCycleDays;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  return {static_cast<int>(date.year()) + cycles * 400, static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day())};
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly n decimal digits at text[pos]; -1 when they are not all there.
int readDigits(std::string_view text, std::size_t pos, std::size_t n) {
  // Text that is too short ends here, so the parser can ask for every field without checking the
  // length first.
  if (pos + n > text.size()) {
    return -1;
  }
  // Cannot overflow with the two or four digits asked for here. No sign is read, so -1 can only
  // mean failure.
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(text[i])) {
      return -1;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool charAt(std::string_view text, std::size_t pos, char c) {
  return pos < text.size() && text[pos] == c;
}

}  // namespace

std::string formatRFC3339(const ZonedTime& t) {
  const std::int64_t local = t.unixSeconds + t.offsetSeconds;
  const std::int64_t days = floorDiv(local, kSecondsPerDay);
  // From 0 to 86399 even before 1970: second -1 with no offset is day -1 and 86399, written
  // 1969-12-31T23:59:59Z.
  const std::int64_t secondOfDay = local - days * kSecondsPerDay;
  const CivilDate date = civilFromDays(days);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", date.year, date.month, date.day,
                  secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
  if (t.offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    // The sign is written once, so the divisions need a positive value: -19800 gives "-", 5 and
    // 30, or -05:30.
    const int abs = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", t.offsetSeconds < 0 ? '-' : '+',
                   abs / 3600, abs / 60 % 60);
  }
  return out;
}

std::optional<ZonedTime> parseRFC3339(std::string_view text) {
  const int year = readDigits(text, 0, 4);
  const int month = readDigits(text, 5, 2);
  const int day = readDigits(text, 8, 2);
  const int hour = readDigits(text, 11, 2);
  const int minute = readDigits(text, 14, 2);
  const int second = readDigits(text, 17, 2);
  // The fields must be known not to be negative before the casts to unsigned below.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 ||
      !charAt(text, 4, '-') || !charAt(text, 7, '-') ||
      !(charAt(text, 10, 'T') || charAt(text, 10, 't')) || !charAt(text, 13, ':') ||
      !charAt(text, 16, ':')) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days such as 30 February and has to come before sys_days, which needs a valid
  // date. A leap second written as 60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  // The length of "YYYY-MM-DDTHH:MM:SS".
  std::size_t pos = 19;
  if (charAt(text, pos, '.')) {
    ++pos;
    const std::size_t digitsStart = pos;
    while (pos < text.size() && isDigit(text[pos])) {
      ++pos;
    }
    // A point needs at least one digit after it.
    if (pos == digitsStart) {
      return std::nullopt;
    }
  }
  int offset = 0;
  if (charAt(text, pos, 'Z') || charAt(text, pos, 'z')) {
    ++pos;
  } else if (charAt(text, pos, '+') || charAt(text, pos, '-')) {
    const int offsetHours = readDigits(text, pos + 1, 2);
    const int offsetMinutes = readDigits(text, pos + 4, 2);
    if (offsetHours < 0 || offsetMinutes < 0 || !charAt(text, pos + 3, ':') || offsetHours > 23 ||
        offsetMinutes > 59) {
      return std::nullopt;
    }
    offset = (offsetHours * 60 + offsetMinutes) * 60;
    // Negated as a whole, so the minutes take the sign as well: -05:30 is -19800.
    if (text[pos] == '-') {
      offset = -offset;
    }
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (pos != text.size()) {
    return std::nullopt;
  }
  // 1970-01-01T02:00:00+02:00 gives 7200 local seconds, and taking off the offset of 7200 leaves
  // instant 0.
  const std::int64_t local =
      std::int64_t{std::chrono::sys_days(date).time_since_epoch().count()} * kSecondsPerDay +
      hour * 3600 + minute * 60 + second;
  return ZonedTime{local - offset, offset};
}

ZonedTime nowLocal() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_gmtoff is the offset in force at this instant, daylight saving included.
  return ZonedTime{static_cast<std::int64_t>(now), static_cast<int>(local.tm_gmtoff)};
}

}  // namespace kbpush::base
