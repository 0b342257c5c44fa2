// Instants that keep the UTC offset they were read with, and their RFC 3339
// text with whole seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kbpush::base {

struct ZonedTime {
  std::int64_t unixSeconds = 0;  // seconds since the epoch, UTC
  int offsetSeconds = 0;         // the zone's offset east of UTC
  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// "2024-05-01T10:20:30+02:00", or "...Z" when the offset is zero.
std::string formatRFC3339(const ZonedTime& t);

// Parses "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)"; the fraction is
// dropped. Also accepts a lower-case "t" and "z" as RFC 3339 allows.
std::optional<ZonedTime> parseRFC3339(std::string_view text);

// Seconds read from a reply (a rate-limit reset, a Retry-After) held inside
// +-2^32 s, so that turning them into clock time and adding or subtracting
// the current time can never overflow. Past the bound a reply's time is
// nonsense anyway, and it still lies on the side it was sent on.
inline constexpr std::int64_t kReplySecondsBound = std::int64_t{1} << 32;
constexpr std::int64_t clampReplySeconds(std::int64_t seconds) {
  return seconds < -kReplySecondsBound  ? -kReplySecondsBound
         : seconds > kReplySecondsBound ? kReplySecondsBound
                                        : seconds;
}

// The current time in the process's local time zone.
ZonedTime nowLocal();

}  // namespace kbpush::base
