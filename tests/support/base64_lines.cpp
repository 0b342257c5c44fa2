/*
 * Decodes padded base64 in groups of four digits, skipping line breaks even inside a group. The
 * inner loop collects digits and checks the padding; the outer one turns each group into one to
 * three bytes. Only a text that ends on a group boundary or after valid padding succeeds.
 */
#include "support/base64_lines.h"

#include <cstdint>

#include "base/base64.h"

namespace kbpush::base {
namespace {

bool isLineBreak(char c) {
  return c == '\n' || c == '\r';
}

std::unexpected<Error> illegalAt(std::size_t offset) {
  return failf("illegal base64 data at input byte {}", offset);
}

}  // namespace

Result<std::string> base64DecodeLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  while (true) {
    // Zeroed for each group, so the digits that padding replaces add nothing to the combined
    // value.
    std::uint8_t digits[4] = {};
    std::size_t count = 0;
    while (count < 4) {
      if (i == text.size()) {
        if (count == 0) {
          return out;
        }
        // A group cut short: padding is required.
        return illegalAt(i - count);
      }
      const char c = text[i++];
      if (isLineBreak(c)) {
        continue;
      }
      if (const int d = base64DigitValue(c); d >= 0) {
        digits[count++] = static_cast<std::uint8_t>(d);
        continue;
      }
      // Padding can stand only for the third or fourth digit, since one digit holds six bits, less
      // than a byte.
      if (c != '=' || count < 2) {
        return illegalAt(i - 1);
      }
      if (count == 2) {
        // "==" must follow two digits; line breaks may stand between.
        while (i < text.size() && isLineBreak(text[i])) {
          ++i;
        }
        if (i == text.size()) {
          return illegalAt(text.size());
        }
        if (text[i] != '=') {
          return illegalAt(i - 1);
        }
        ++i;
      }
      while (i < text.size() && isLineBreak(text[i])) {
        ++i;
      }
      if (i < text.size()) {
        return illegalAt(i);  // nothing may follow the padding
      }
      break;
    }
    // "Zg==" has digits 25 and 32, so v is 6684672 and v >> 16 is 102, the letter "f". With count
    // at 2, no further byte is written.
    const std::uint32_t v = (std::uint32_t{digits[0]} << 18) | (std::uint32_t{digits[1]} << 12) |
                            (std::uint32_t{digits[2]} << 6) | digits[3];
    out.push_back(static_cast<char>(v >> 16));
    if (count > 2) {
      out.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    if (count > 3) {
      out.push_back(static_cast<char>(v & 0xFF));
    }
    if (count < 4) {
      return out;
    }
  }
}

}  // namespace kbpush::base
