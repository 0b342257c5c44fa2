// Percent-encoding of URL path segments, repository file paths and
// form-encoded queries.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kbpush::base {

// Keeps A-Z a-z 0-9 and - . _ ~ $ & + : = @; every other byte becomes %XX
// with upper-case hexadecimal digits ("/" included, blank as %20).
std::string escapePathSegment(std::string_view segment);

// A file path inside a URL path: keeps A-Z a-z 0-9, "/" and - _ . ~ $ & + ,
// : ; = @; every other byte becomes %XX.
std::string escapeContentsPath(std::string_view path);

// A form value: keeps A-Z a-z 0-9 and - . _ ~, a blank becomes "+", every
// other byte %XX ("/" included).
std::string formEncode(std::string_view value);

// "k1=v1&k2=v2" with the keys in ascending order, keys and values
// form-encoded.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs);

// 0-15 for a hexadecimal digit of either case, -1 for anything else. In the
// header, since JSON readers call it for every digit of an escape.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// One byte of a text being decoded, as decodePercent meets it.
struct PercentByte {
  std::size_t at = 0;       // offset of the byte, or of its escape's "%"
  unsigned char value = 0;  // the byte it stands for
  bool escaped = false;     // written as "%XX"
};

struct PercentDecoding {
  bool plusIsSpace = false;     // "+" stands for a blank, as in a form
  bool keepBadEscapes = false;  // a "%" without two hex digits stays as it is
};

// Resolves %XX escapes, left to right. Fails with the offset of the first
// "%" not followed by two hex digits (unless those are kept), or of the
// first byte that accept, when given, refuses.
std::expected<std::string, std::size_t> decodePercent(
    std::string_view text, PercentDecoding how = {},
    const std::function<bool(const PercentByte&)>& accept = {});

// Resolves %XX escapes; nullopt on a "%" not followed by two hex digits.
std::optional<std::string> unescapePercent(std::string_view text);

}  // namespace kbpush::base
