/*
 * Renders strings for display as double-quoted text with escapes, as backquoted raw text, or as a
 * bracketed list. Quoting walks the input one decoded rune at a time and picks the shortest
 * fitting escape form for what cannot be shown. Backquoting first checks that the whole text can
 * stand unescaped and otherwise falls back to the double-quoted form.
 */
#include "base/quoting.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "base/strings.h"

namespace kbpush::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Code points above U+00FF that a quoted text spells as an escape: format
// characters, line and paragraph separators, space separators other than the
// blank, surrogates, private use (planes 15 and 16 whole) and the two
// noncharacters at the end of the BMP. Sorted, inclusive ranges.
constexpr std::pair<char32_t, char32_t> kNonPrintable[] = {
    {0x0600, 0x0605},    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0x10FFFF},
};

bool isPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0xAD || r == 0xA0) {
    return false;
  }
  if (r < 0x100) {
    return true;
  }
  // Finds the first range starting above r, so only the range before it can contain r; this needs
  // the table sorted and free of overlaps. For 0x2010 that earlier range ends at 0x200F, so it is
  // printable; 0x200B falls inside and is not.
  const auto* it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), r,
                                    [](char32_t v, const auto& range) { return v < range.first; });
  return it == std::begin(kNonPrintable) || std::prev(it)->second < r;
}

// Writes the highest digit first and pads with zeros: value 0x7 with 2 digits gives "07". Bits
// above the requested digits are dropped.
void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

void appendEscapedRune(std::string& out, char32_t r) {
  switch (r) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (isPrintable(r)) {
    appendRune(out, r);
  } else if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune r = decodeRune(s);
    s.remove_prefix(r.size);
    // Multi-byte runes are accepted without asking isPrintable; U+FEFF is the one exception.
    if (r.size > 1) {
      if (r.rune == 0xFEFF) {
        return false;
      }
      continue;
    }
    // A replacement character of size 1 marks a byte that did not decode; a genuine U+FFFD takes
    // three bytes and was accepted above. A newline is refused, a tab is not.
    if (r.rune == kReplacementChar || (r.rune < 0x20 && r.rune != '\t') || r.rune == '`' ||
        r.rune == 0x7F) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune r = decodeRune(s);
    if (r.size == 1 && r.rune == kReplacementChar) {
      out += "\\x";
      // Writes the original byte, not the replacement rune, so a stray 0xFF shows as "\xff". It
      // has to be read before the prefix is removed.
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      appendEscapedRune(out, r.rune);
    }
    s.remove_prefix(r.size);
  }
  out.push_back('"');
  return out;
}

std::string backquote(std::string_view s) {
  if (!canBackquote(s)) {
    return quote(s);
  }
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('`');
  out.append(s);
  out.push_back('`');
  return out;
}

// Items go in as they are, without quotes: "a b" and "c" give "[a b c]", and no items give "[]".
std::string formatList(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out.push_back(' ');
    }
    out += items[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace kbpush::base
