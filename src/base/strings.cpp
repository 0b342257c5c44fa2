/*
 * Walks text one rune at a time for trimming and lower-casing, with a bad byte counted as one step
 * so the walk goes on behind it. Trimming from the end looks back for a possible lead byte and
 * passes it to the same decoder that serves the forward walks. Comparison, splitting and escaping
 * look at single bytes and decode nothing. The only state kept between calls is a locale handle,
 * made when the first non-ASCII character is lower-cased.
 */
#include "base/strings.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include <fmt/format.h>

namespace kbpush::base {

namespace {

// The size of 1, not 0, lets every loop that removes r.size bytes move on.
constexpr DecodedRune kInvalid{kReplacementChar, 1};

bool isContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// The last complete rune of s, or {U+FFFD, 1} when the final byte does not end
// a valid sequence.
DecodedRune decodeLastRune(std::string_view s) {
  // s must not be empty, or end - 1 wraps around; trimSpace checks before each call.
  const std::size_t end = s.size();
  std::size_t start = end - 1;
  // A sequence has at most four bytes, so the search for its lead byte goes back no further.
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && isContinuation(static_cast<unsigned char>(s[start]))) {
    --start;
  }
  const DecodedRune r = decodeRune(s.substr(start));
  // In "A" followed by a stray 0x80 the search stops at "A", which decodes with size 1. As 0 + 1
  // is not 2, the last byte is invalid and "A" is not mistaken for the end.
  if (start + r.size != end) {
    return kInvalid;
  }
  return r;
}

// glibc's C.UTF-8 locale carries the Unicode simple case mappings; made once
// and kept for the life of the process.
locale_t utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

char32_t toLowerRune(char32_t r) {
  if (r < 0x80) {
    return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  }
  const locale_t locale = utf8Locale();
  // Without the locale, non-ASCII characters keep their case; ASCII was already handled above.
  if (locale == static_cast<locale_t>(0)) {
    return r;
  }
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), locale));
}

}  // namespace

DecodedRune decodeRune(std::string_view s) {
  if (s.empty()) {
    return {kReplacementChar, 0};
  }
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  std::size_t size = 0;
  unsigned char lo = 0x80;  // the range allowed for the second byte
  unsigned char hi = 0xBF;
  char32_t rune = 0;
  // 0xC0 and 0xC1 are left out: they could only start overlong forms of values below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) {
      lo = 0xA0;  // shorter forms are overlong
    } else if (b0 == 0xED) {
      hi = 0x9F;  // D800..DFFF are surrogates
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) {
      // A smaller second byte would give a value below U+10000, which fits in three bytes.
      lo = 0x90;
    } else if (b0 == 0xF4) {
      hi = 0x8F;  // beyond U+10FFFF
    }
  } else {
    return kInvalid;
  }
  // Must come before s[1] and the loop below, which read up to size bytes.
  if (s.size() < size) {
    return kInvalid;
  }
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) {
    return kInvalid;
  }
  // Each further byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC. The
  // range check on the second byte has already ruled out overlong forms, surrogates and values
  // that are too large.
  rune = (rune << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!isContinuation(b)) {
      return kInvalid;
    }
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, size};
}

void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    r = kReplacementChar;
  }
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 gives 0xC3 0xA9: the upper bits are 3, the lower six 0x29.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    // This and the next are code points; a lone byte 0x85 decodes as U+FFFD and does not match.
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The result points into the caller's text and lives no longer than that does.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune r = decodeRune(s);
    // An invalid byte decodes as U+FFFD, which is not space, so it stops the trim.
    if (!isUnicodeSpace(r.rune)) {
      break;
    }
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    const DecodedRune r = decodeLastRune(s);
    if (!isUnicodeSpace(r.rune)) {
      break;
    }
    s.remove_suffix(r.size);
  }
  return s;
}

std::string toLowerSimple(std::string_view s) {
  std::string out;
  // Only a first guess: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(toLowerRune(b)));
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune r = decodeRune(s);
    appendRune(out, toLowerRune(r.rune));
    s.remove_prefix(r.size);
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // Texts of different length are unequal before any byte is compared.
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

std::vector<std::string> splitKeepEmpty(std::string_view s, char sep) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // After a trailing separator start equals s.size(), which substr accepts, so "a," gives "a"
      // and "". An empty text gives one empty piece.
      pieces.emplace_back(s.substr(start));
      return pieces;
    }
    pieces.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string escapeControls(std::string_view s) {
  const auto isControl = [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for controls without
    // this cast.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  };
  if (std::ranges::none_of(s, isControl)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size() + 8);
  for (const char ch : s) {
    if (!isControl(ch)) {
      out.push_back(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(ch));
    }
  }
  return out;
}

}  // namespace kbpush::base
