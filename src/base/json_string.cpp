#include "base/json_string.h"

#include "base/strings.h"

namespace kbpush::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// What each ASCII byte needs: 0 as it is, 1 a \u00XX escape, else the letter
// of its short escape. "<", ">" and "&" are escaped so that the text can sit
// inside HTML without being read as markup.
// clang-format off
constexpr char kAsciiEscape[128] = {
    1, 1, 1,   1, 1, 1, 1, 1, 'b', 't', 'n', 1, 'f',  'r', 1, 1,  // 0x00
    1, 1, 1,   1, 1, 1, 1, 1, 1,   1,   1,   1, 1,    1,   1, 1,  // 0x10
    0, 0, '"', 0, 0, 0, 1, 0, 0,   0,   0,   0, 0,    0,   0, 0,  // 0x20
    0, 0, 0,   0, 0, 0, 0, 0, 0,   0,   0,   0, 1,    0,   1, 0,  // 0x30
    0, 0, 0,   0, 0, 0, 0, 0, 0,   0,   0,   0, 0,    0,   0, 0,  // 0x40
    0, 0, 0,   0, 0, 0, 0, 0, 0,   0,   0,   0, '\\', 0,   0, 0,  // 0x50
    0, 0, 0,   0, 0, 0, 0, 0, 0,   0,   0,   0, 0,    0,   0, 0,  // 0x60
    0, 0, 0,   0, 0, 0, 0, 0, 0,   0,   0,   0, 0,    0,   0, 0,  // 0x70
};
// clang-format on

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  std::size_t runStart = 0;  // start of bytes not yet copied that need no change
  const auto flush = [&] { out.append(s.data() + runStart, i - runStart); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const char e = kAsciiEscape[b];
      if (e == 0) {
        ++i;
        continue;
      }
      flush();
      if (e == 1) {
        out += "\\u00";
        out.push_back(kLowerHex[b >> 4]);
        out.push_back(kLowerHex[b & 0xF]);
      } else {
        out.push_back('\\');
        out.push_back(e);
      }
      runStart = ++i;
      continue;
    }
    const DecodedRune r = decodeRune(s.substr(i));
    if (r.size == 1) {  // an invalid byte; a real U+FFFD is three bytes long
      flush();
      out += "\xEF\xBF\xBD";
      runStart = ++i;
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      flush();
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      runStart = i;
    } else {
      i += r.size;
    }
  }
  flush();
  out.push_back('"');
}

}  // namespace kbpush::base
