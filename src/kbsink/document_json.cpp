#include "kbsink/document_json.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"

namespace kbpush::kbsink {
namespace {

constexpr std::array<std::string_view, 6> kDocumentKeys = {
    "subunitId", "sourceUri", "title", "mediaType", "lastUpdateTime", "content"};

// The characters of a JSON string between its quotes, still escaped.
struct RawString {
  char* begin;
  char* end;
};

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = static_cast<char>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Bytes a string holds as they are: printable ASCII but the quote and the
// backslash. Everything else takes a closer look.
constexpr std::array<bool, 256> makePlainTable() {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\';
  }
  return plain;
}
constexpr std::array<bool, 256> kPlain = makePlainTable();

// Checks JSON text as strictly as nlohmann::json::parse, which the document
// route used before, so that the same bodies are refused: UTF-8 only, no
// control characters in strings, paired surrogate escapes, and numbers that
// fit a double.
class JsonScanner {
 public:
  explicit JsonScanner(std::span<char> text) : p_(text.data()), end_(text.data() + text.size()) {}

  // A byte order mark may open the text, but only a whole one.
  bool skipByteOrderMark() {
    if (p_ == end_ || static_cast<unsigned char>(*p_) != 0xEF) {
      return true;
    }
    if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
        static_cast<unsigned char>(p_[2]) != 0xBF) {
      return false;
    }
    p_ += 3;
    return true;
  }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
      ++p_;
    }
  }

  // After skipping white space: is the next character c (taken if so)?
  bool take(char c) {
    skipSpace();
    if (p_ != end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    skipSpace();
    return p_ != end_ && *p_ == c;
  }
  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }

  std::optional<RawString> string() {
    if (!take('"')) {
      return std::nullopt;
    }
    char* const begin = p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (kPlain[c]) {
        ++p_;
      } else if (c == '"') {
        return RawString{begin, p_++};
      } else if (c == '\\') {
        if (!escape()) {
          return std::nullopt;
        }
      } else if (c < 0x20) {
        return std::nullopt;
      } else {
        const base::DecodedRune rune = base::decodeRune({p_, static_cast<size_t>(end_ - p_)});
        if (rune.size == 1) {
          return std::nullopt;  // bytes above 0x7F that are not UTF-8
        }
        p_ += rune.size;
      }
    }
    return std::nullopt;
  }

  // Any JSON value; containers are followed with a stack of their closing
  // brackets rather than by recursion, so nesting depth costs no stack.
  bool value() {
    std::vector<char> open;
    for (;;) {
      skipSpace();
      if (p_ == end_) {
        return false;
      }
      const char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        const char close = c == '{' ? '}' : ']';
        if (!take(close)) {
          open.push_back(close);
          if (close == '}' && !memberName()) {
            return false;
          }
          continue;
        }
      } else if (c == '"') {
        if (!string()) {
          return false;
        }
      } else if (c == '-' || isDigit(c)) {
        if (!number()) {
          return false;
        }
      } else if (!literal()) {
        return false;
      }
      // A value ended: either a sibling follows or containers close.
      for (;;) {
        if (open.empty()) {
          return true;
        }
        if (take(',')) {
          if (open.back() == '}' && !memberName()) {
            return false;
          }
          break;
        }
        if (!take(open.back())) {
          return false;
        }
        open.pop_back();
      }
    }
  }

 private:
  bool memberName() { return string() && take(':'); }

  bool hex4(std::uint32_t& value) {
    if (end_ - p_ < 4) {
      return false;
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexValue(*p_++);
      if (digit < 0) {
        return false;
      }
      value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  bool escape() {
    ++p_;  // the backslash
    if (p_ == end_) {
      return false;
    }
    const char c = *p_++;
    if (c != '\0' && std::strchr("\"\\/bfnrt", c) != nullptr) {
      return true;
    }
    std::uint32_t unit = 0;
    if (c != 'u' || !hex4(unit)) {
      return false;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
    if (unit < 0xD800 || unit > 0xDBFF) {
      return true;
    }
    std::uint32_t low = 0;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
      return false;
    }
    p_ += 2;
    return hex4(low) && low >= 0xDC00 && low <= 0xDFFF;
  }

  bool digits() {
    if (p_ == end_ || !isDigit(*p_)) {
      return false;
    }
    while (p_ != end_ && isDigit(*p_)) {
      ++p_;
    }
    return true;
  }

  bool number() {
    const char* const start = p_;
    if (*p_ == '-') {
      ++p_;
    }
    if (p_ != end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) {
        return false;
      }
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
        ++p_;
      }
      if (!digits()) {
        return false;
      }
    }
    // nlohmann refuses a number too large for a double.
    const std::string text(start, static_cast<size_t>(p_ - start));
    return std::isfinite(std::strtod(text.c_str(), nullptr));
  }

  bool literal() {
    for (std::string_view word : {"true", "false", "null"}) {
      if (static_cast<size_t>(end_ - p_) >= word.size() &&
          std::memcmp(p_, word.data(), word.size()) == 0) {
        p_ += word.size();
        return true;
      }
    }
    return false;
  }

  char* p_;
  char* const end_;
};

char* appendUtf8(char* out, std::uint32_t rune) {
  if (rune < 0x80) {
    *out++ = static_cast<char>(rune);
  } else if (rune < 0x800) {
    *out++ = static_cast<char>(0xC0 | rune >> 6);
    *out++ = static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    *out++ = static_cast<char>(0xE0 | rune >> 12);
    *out++ = static_cast<char>(0x80 | (rune >> 6 & 0x3F));
    *out++ = static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | rune >> 18);
    *out++ = static_cast<char>(0x80 | (rune >> 12 & 0x3F));
    *out++ = static_cast<char>(0x80 | (rune >> 6 & 0x3F));
    *out++ = static_cast<char>(0x80 | (rune & 0x3F));
  }
  return out;
}

std::uint32_t readHex4(const char* p) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value = value << 4 | static_cast<std::uint32_t>(hexValue(p[i]));
  }
  return value;
}

// Resolves the escapes of a string the scanner accepted, writing to out,
// which may be raw.begin itself: no escape is shorter than what it stands
// for. Returns the end of what was written.
char* unescape(const RawString& raw, char* out) {
  const char* p = raw.begin;
  while (p != raw.end) {
    const char* const backslash = static_cast<const char*>(std::memchr(p, '\\', raw.end - p));
    const char* const runEnd = backslash == nullptr ? raw.end : backslash;
    std::memmove(out, p, runEnd - p);
    out += runEnd - p;
    p = runEnd;
    if (p == raw.end) {
      break;
    }
    const char c = p[1];
    p += 2;
    switch (c) {
      case 'b':
        *out++ = '\b';
        break;
      case 'f':
        *out++ = '\f';
        break;
      case 'n':
        *out++ = '\n';
        break;
      case 'r':
        *out++ = '\r';
        break;
      case 't':
        *out++ = '\t';
        break;
      case 'u': {
        std::uint32_t rune = readHex4(p);
        p += 4;
        if (rune >= 0xD800 && rune <= 0xDBFF) {
          rune = 0x10000 + ((rune - 0xD800) << 10) + (readHex4(p + 2) - 0xDC00);
          p += 6;
        }
        out = appendUtf8(out, rune);
        break;
      }
      default:  // " \ /
        *out++ = c;
        break;
    }
  }
  return out;
}

std::string decoded(const RawString& raw) {
  std::string text(static_cast<size_t>(raw.end - raw.begin), '\0');
  text.resize(static_cast<size_t>(unescape(raw, text.data()) - text.data()));
  return text;
}

struct Member {
  std::string name;
  std::optional<RawString> text;  // unset when the value is not a string
};

// The members of the object the body holds, in order; the error tells a body
// that is not JSON from one that holds something else.
base::Result<std::vector<Member>> readMembers(std::span<char> body) {
  JsonScanner scanner(body);
  if (!scanner.skipByteOrderMark()) {
    return base::fail("body is not valid JSON");
  }
  if (!scanner.peek('{')) {
    if (scanner.value() && scanner.atEnd()) {
      return base::fail("body is not a JSON object");
    }
    return base::fail("body is not valid JSON");
  }
  scanner.take('{');
  std::vector<Member> members;
  if (!scanner.take('}')) {
    do {
      auto name = scanner.string();
      if (!name || !scanner.take(':')) {
        return base::fail("body is not valid JSON");
      }
      Member member{decoded(*name), std::nullopt};
      if (scanner.peek('"')) {
        member.text = scanner.string();
        if (!member.text) {
          return base::fail("body is not valid JSON");
        }
      } else if (!scanner.value()) {
        return base::fail("body is not valid JSON");
      }
      members.push_back(std::move(member));
    } while (scanner.take(','));
    if (!scanner.take('}')) {
      return base::fail("body is not valid JSON");
    }
  }
  if (!scanner.atEnd()) {
    return base::fail("body is not valid JSON");
  }
  return members;
}

}  // namespace

// The checks come in the order the route has always made them: missing or
// non-string keys in the order of kDocumentKeys, then the first unexpected key
// by name, then the first repeated key, then the content. A repeated key
// counts with its last value, as a parsed JSON object would hold it.
base::Result<Document> parseDocument(std::span<char> body) {
  auto members = readMembers(body);
  if (!members) {
    return std::unexpected(members.error());
  }
  std::array<const Member*, kDocumentKeys.size()> fields{};
  std::optional<std::string_view> unexpected;
  std::optional<std::string_view> repeated;
  std::set<std::string_view> seen;
  for (const Member& member : *members) {
    const auto known = std::find(kDocumentKeys.begin(), kDocumentKeys.end(), member.name);
    if (known == kDocumentKeys.end()) {
      if (!unexpected || member.name < *unexpected) {
        unexpected = member.name;
      }
    } else {
      fields[known - kDocumentKeys.begin()] = &member;
    }
    if (!seen.insert(member.name).second && !repeated) {
      repeated = member.name;
    }
  }
  for (size_t i = 0; i < kDocumentKeys.size(); ++i) {
    if (fields[i] == nullptr) {
      return base::failf("missing key: {}", kDocumentKeys[i]);
    }
    if (!fields[i]->text) {
      return base::failf("key {} must be a string", kDocumentKeys[i]);
    }
  }
  if (unexpected) {
    return base::failf("unexpected key: {}", *unexpected);
  }
  if (repeated) {
    return base::failf("repeated key: {}", *repeated);
  }
  const RawString& content = *fields[5]->text;
  char* const contentEnd = unescape(content, content.begin);
  const auto size =
      base::base64DecodeInPlace(content.begin, static_cast<size_t>(contentEnd - content.begin));
  if (!size) {
    return base::fail("content is not valid base64");
  }
  const auto text = [&](size_t i) { return decoded(*fields[i]->text); };
  return Document{text(0), text(1), text(2), text(3), text(4), {content.begin, *size}};
}

}  // namespace kbpush::kbsink
