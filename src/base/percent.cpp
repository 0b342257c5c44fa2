#include "base/percent.h"

#include <algorithm>

namespace kbpush::base {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Plain range checks, unlike std::isalnum, do not depend on the locale, so bytes from 0x80 up are
// always escaped.
bool isAlphanumeric(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool keptInSegment(unsigned char c) {
  if (isAlphanumeric(c)) {
    return true;
  }
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

bool keptInForm(unsigned char c) {
  return isAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool keptInContentsPath(unsigned char c) {
  return keptInSegment(c) || c == '/' || c == ',' || c == ';';
}

// c must be unsigned: a negative char shifted right would index before the table. "/" is 0x2F and
// gives "%2F".
void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0xF]);
}

template <typename Keep>
std::string escapeBytes(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace

std::string escapePathSegment(std::string_view segment) {
  return escapeBytes(segment, keptInSegment);
}

std::string escapeContentsPath(std::string_view path) {
  return escapeBytes(path, keptInContentsPath);
}

std::string formEncode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (keptInForm(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  // A stable sort keeps the caller's order among equal keys: b=2, a=1, b=1 becomes "a=1&b=2&b=1".
  std::ranges::stable_sort(pairs, {}, &std::pair<std::string, std::string>::first);
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) {
      out.push_back('&');
    }
    out += formEncode(key);
    out.push_back('=');
    out += formEncode(value);
  }
  return out;
}

std::expected<std::string, std::size_t> decodePercent(
    std::string_view text, PercentDecoding how,
    const std::function<bool(const PercentByte&)>& accept) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    PercentByte byte{i, static_cast<unsigned char>(text[i]), false};
    if (text[i] == '%') {
      const int hi = i + 2 < text.size() ? hexDigitValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hexDigitValue(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        byte = {i, static_cast<unsigned char>(hi * 16 + lo), true};
        i += 2;
      } else if (!how.keepBadEscapes) {
        return std::unexpected(i);
      }
    } else if (text[i] == '+' && how.plusIsSpace) {
      byte.value = ' ';
    }
    if (accept && !accept(byte)) {
      return std::unexpected(byte.at);
    }
    out.push_back(static_cast<char>(byte.value));
  }
  return out;
}

std::optional<std::string> unescapePercent(std::string_view text) {
  auto decoded = decodePercent(text);
  if (!decoded) {
    return std::nullopt;
  }
  return std::move(*decoded);
}

}  // namespace kbpush::base
