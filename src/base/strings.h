// Unicode-aware text helpers: UTF-8 decoding that treats each bad byte on its
// own, white-space trimming, simple lower-casing, splitting that keeps empty
// pieces; the ASCII comparison of protocol words; and numbers read from
// header values.
#pragma once

#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kbpush::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes consumed; 1 for an invalid sequence, 0 for empty input
};

// Decodes the UTF-8 sequence at the start of s. A truncated sequence, an
// overlong form, an encoded surrogate or a value beyond U+10FFFF decodes as
// {U+FFFD, 1}, so every byte that is not part of a valid sequence stands
// alone. A well-formed U+FFFD decodes with size 3, which tells the two apart.
DecodedRune decodeRune(std::string_view s);

// Appends the UTF-8 form of r; values that are not scalar values give U+FFFD.
void appendRune(std::string& out, char32_t r);

// True for the code points Unicode calls white space: \t \n \v \f \r, blank,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
bool isUnicodeSpace(char32_t c);

// Removes Unicode white space from both ends. Bytes that are not valid UTF-8
// are never white space, and everything between the ends is kept unchanged.
std::string_view trimSpace(std::string_view s);

// Each character mapped through the Unicode simple lower-case mapping
// (so U+0130 becomes "i"). Bytes outside valid UTF-8 become U+FFFD.
std::string toLowerSimple(std::string_view s);

// Text made safe for one log or error line: CR, LF, ESC and the other C0
// control characters but tab, and DEL, are written as \n, \r and \xHH, so
// a file name, a reply or git's output cannot end a line or forge another.
// Every other byte, 0x80 and above included, stays as it is.
std::string escapeControls(std::string_view s);

// Equal but for the case of ASCII letters, as header names, schemes and
// host names compare; every other byte must match as it is.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Splits at every occurrence of sep; k separators give k + 1 pieces.
std::vector<std::string> splitKeepEmpty(std::string_view s, char sep);

// The number that the whole of text spells as std::from_chars reads it: an
// optional "-", no "+", no white space, nothing after it. Nothing for any
// other text or for a value T cannot hold.
template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

// parseNumber for integers, with a value beyond T held as T's bound on its
// side: a far time in a reply stays far instead of reading as no time.
template <typename T>
std::optional<T> parseSaturatedInteger(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc::result_out_of_range && stop == end) {
    return text.starts_with('-') ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  }
  if (ec != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

}  // namespace kbpush::base
