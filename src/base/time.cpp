#include "base/time.h"

#include <ctime>

#include <fmt/format.h>

namespace kbpush::base {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil), and its inverse below.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool isLeapYear(int y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly n decimal digits at text[pos]; -1 when they are not all there.
int readDigits(std::string_view text, std::size_t pos, std::size_t n) {
  if (pos + n > text.size()) {
    return -1;
  }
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
  const std::int64_t secondOfDay = local - days * kSecondsPerDay;
  const CivilDate date = civilFromDays(days);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", date.year, date.month, date.day,
                  secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
  if (t.offsetSeconds == 0) {
    out.push_back('Z');
  } else {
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
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 ||
      !charAt(text, 4, '-') || !charAt(text, 7, '-') ||
      !(charAt(text, 10, 'T') || charAt(text, 10, 't')) || !charAt(text, 13, ':') ||
      !charAt(text, 16, ':')) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  if (charAt(text, pos, '.')) {
    ++pos;
    const std::size_t digitsStart = pos;
    while (pos < text.size() && isDigit(text[pos])) {
      ++pos;
    }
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
    if (text[pos] == '-') {
      offset = -offset;
    }
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) {
    return std::nullopt;
  }
  const std::int64_t local =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
          kSecondsPerDay +
      hour * 3600 + minute * 60 + second;
  return ZonedTime{local - offset, offset};
}

ZonedTime nowLocal() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return ZonedTime{static_cast<std::int64_t>(now), static_cast<int>(local.tm_gmtoff)};
}

}  // namespace kbpush::base
