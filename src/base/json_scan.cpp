#include "base/json_scan.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/percent.h"
#include "base/strings.h"

namespace kbpush::base {

namespace {

// JSON allows just these four blanks; isspace would also accept vertical tabs and form feeds and
// depends on the locale.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Four hex digits at p, or -1.
int hex4(const char* p, const char* end) {
  // Callers may pass a p close to the end of the text, so the length is tested before any digit is
  // read.
  if (end - p < 4) {
    return -1;
  }
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hexDigitValue(p[i]);
    if (digit < 0) {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

// ---- the strict check -------------------------------------------------------

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes is a quote, a backslash, a control
// character or not ASCII: the bytes a string's check must look at.
bool needsLook(std::uint64_t w) {
  // Subtracting 1 from a zero byte borrows into its high bit, and ~v drops bytes whose high bit
  // was already set. A borrow can mark a neighbouring byte wrongly, but only above a byte that is
  // truly zero, so the yes or no is exact. The control test works alike: 0x1F - 0x20 leaves 0xFF,
  // which is marked, while 0x20 - 0x20 leaves 0.
  const auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
  return ((control | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\'))) | (w & kHighs)) != 0;
}

// nlohmann turns a float that overflows a double into an error, so a number
// is read the way its lexer reads it: strtod in the C locale.
bool isFiniteNumber(std::string_view token) {
  // Created at the first call and kept for the life of the process. With the global locale, strtod
  // could expect a decimal comma and stop at the point.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod needs a terminating NUL, and the token is a view into the middle of a longer text.
  const std::string copy(token);
  // "1e999" becomes infinity and is refused; "1e-999" underflows to a finite value and passes.
  return std::isfinite(strtod_l(copy.c_str(), nullptr, c));
}

// Walks the text with p_ and keeps the open containers in a vector instead of recursing, so deep
// nesting costs heap and not call stack. check moves p_ and does not reset it, so one Checker
// serves one text.
class Checker {
 public:
  explicit Checker(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The value of the whole text, or nullptr at the first fault.
  const char* check(const char*& valueBegin) {
    // A UTF-8 byte order mark is skipped before the value, and a partial one is a fault.
    // valueBegin is set after it, so the mark never becomes part of a value.
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
          static_cast<unsigned char>(p_[2]) != 0xBF) {
        return nullptr;
      }
      p_ += 3;
    }
    skipBlanks();
    valueBegin = p_;
    std::vector<char> open;  // '{' or '[' for each container around p_
    for (;;) {
      // A value starts here.
      if (p_ == end_) {
        return nullptr;
      }
      // An empty container is complete at once and goes on to the loop for what follows a value.
      // Any other is pushed, and the outer loop reads its first value. In "[1,[]]" the inner list
      // is never pushed, and the last bracket pops the outer one.
      if (*p_ == '{' || *p_ == '[') {
        const char kind = *p_++;
        skipBlanks();
        if (p_ != end_ && *p_ == (kind == '{' ? '}' : ']')) {
          ++p_;
        } else {
          open.push_back(kind);
          if (kind == '{' && !memberKey()) {
            return nullptr;
          }
          continue;
        }
      } else if (!scalar()) {
        return nullptr;
      }
      // A value ended: what may follow it.
      for (;;) {
        skipBlanks();
        if (open.empty()) {
          // With no container open the top-level value is done, so anything but blanks after it is
          // a fault. valueBegin serves as the non-null sign of success.
          return p_ == end_ ? valueBegin : nullptr;
        }
        if (p_ == end_) {
          return nullptr;
        }
        const char close = open.back() == '{' ? '}' : ']';
        if (*p_ == close) {
          ++p_;
          open.pop_back();
          continue;
        }
        if (*p_ != ',') {
          return nullptr;
        }
        // A comma commits to another item. In "[1,]" the outer loop then meets the bracket as a
        // value and fails, and in an object memberKey fails for want of a quote.
        ++p_;
        skipBlanks();
        if (open.back() == '{' && !memberKey()) {
          return nullptr;
        }
        break;
      }
    }
  }

  std::size_t offset(std::string_view text) const {
    return static_cast<std::size_t>(p_ - text.data());
  }

 private:
  void skipBlanks() {
    while (p_ != end_ && isBlank(*p_)) {
      ++p_;
    }
  }

  // A key, its colon and the blanks before its value.
  bool memberKey() {
    // The quote is tested first because string() steps over its first character without looking at
    // it.
    if (p_ == end_ || *p_ != '"' || !string()) {
      return false;
    }
    skipBlanks();
    if (p_ == end_ || *p_ != ':') {
      return false;
    }
    ++p_;
    skipBlanks();
    return true;
  }

  bool scalar() {
    switch (*p_) {
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        // Anything that is not the start of another kind lands here; number() refuses it unless it
        // starts with a minus or a digit.
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool number() {
    const char* start = p_;
    if (*p_ == '-') {
      ++p_;
    }
    if (p_ == end_ || !isDigit(*p_)) {
      return false;
    }
    // After a leading zero no further digit is taken. For "01" the token ends at the 0, and check
    // then refuses the 1, which is neither a comma nor a closing bracket.
    if (*p_++ != '0') {
      skipDigits();
    }
    bool isFloat = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) {
        return false;
      }
      isFloat = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
        ++p_;
      }
      if (!digits()) {
        return false;
      }
      isFloat = true;
    }
    // An integer too long for 64 bits is read as a double too; only some
    // three hundred digits make one that overflows.
    const std::string_view token(start, static_cast<std::size_t>(p_ - start));
    // An integer of 300 digits is below 1e300, well under the largest double of about 1.8e308, so
    // short integers skip the costly strtod.
    return !(isFloat || token.size() > 300) || isFiniteNumber(token);
  }

  void skipDigits() {
    while (p_ != end_ && isDigit(*p_)) {
      ++p_;
    }
  }

  // One digit or more.
  bool digits() {
    if (p_ == end_ || !isDigit(*p_)) {
      return false;
    }
    skipDigits();
    return true;
  }

  // From the opening quote past the closing one.
  bool string() {
    ++p_;
    for (;;) {
      // Takes eight plain ASCII bytes at a time. memcpy allows any alignment, and the test does
      // not depend on byte order. A word that needs a look is left to the code below, which
      // handles one character and comes back here; the last few bytes go the same way.
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        if (needsLook(w)) {
          break;
        }
        p_ += 8;
      }
      if (p_ == end_) {
        return false;
      }
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) {
          return false;
        }
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++p_;
      } else if (!utf8()) {
        return false;
      }
    }
  }

  bool escape() {
    if (end_ - p_ < 2) {
      return false;
    }
    const char kind = p_[1];
    // On "\n" in the text this steps over two characters; nothing is resolved here, since
    // unescapeOne does that when the value is read.
    if (std::string_view("\"\\/bfnrt").find(kind) != std::string_view::npos) {
      p_ += 2;
      return true;
    }
    if (kind != 'u') {
      return false;
    }
    const int unit = hex4(p_ + 2, end_);
    // A low surrogate may only come second in a pair, so one standing first is refused along with
    // bad hex digits.
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
      return false;
    }
    p_ += 6;
    // A high surrogate is half a character: the escape of its low half must follow at once.
    // unescapeOne relies on this and reads the second escape without a test.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
        return false;
      }
      const int low = hex4(p_ + 2, end_);
      // The -1 that hex4 returns for bad digits is below 0xDC00, so this range test refuses it
      // too.
      if (low < 0xDC00 || low > 0xDFFF) {
        return false;
      }
      p_ += 6;
    }
    return true;
  }

  // One multi-byte UTF-8 character, as RFC 3629 allows them.
  bool utf8() {
    // Past the end this gives 0, which lies in none of the ranges for later bytes, so a character
    // cut off by the end of the text fails without a read beyond it.
    const auto at = [&](std::ptrdiff_t i) {
      return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0u;
    };
    const auto in = [](unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
    const unsigned b = at(0);
    int length = 0;
    bool ok = false;
    if (in(b, 0xC2, 0xDF)) {
      length = 2;
      ok = in(at(1), 0x80, 0xBF);
    } else if (in(b, 0xE0, 0xEF)) {
      length = 3;
      // The second byte has a narrower range after some first bytes: after E0 a lower one would be
      // an overlong form, and after ED a higher one would encode a surrogate.
      const unsigned lo = b == 0xE0 ? 0xA0 : 0x80;
      const unsigned hi = b == 0xED ? 0x9F : 0xBF;
      ok = in(at(1), lo, hi) && in(at(2), 0x80, 0xBF);
    } else if (in(b, 0xF0, 0xF4)) {
      length = 4;
      // After F0 a second byte below 0x90 would be overlong, and after F4 one above 0x8F would
      // pass U+10FFFF.
      const unsigned lo = b == 0xF0 ? 0x90 : 0x80;
      const unsigned hi = b == 0xF4 ? 0x8F : 0xBF;
      ok = in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF);
    }
    p_ += length;
    return ok;
  }

  const char* p_;
  const char* end_;
};

// nlohmann's words for the first fault of a text that is not JSON.
class FaultFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string message;

  // Each value callback returns true to keep the parser going, and stores nothing: the run is made
  // only for parse_error.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    std::string_view text = error.what();
    // The library puts its exception name and number in brackets before the message; only the
    // words after them are kept. A message of another shape is kept whole.
    if (text.starts_with("[json.exception.")) {
      if (const auto end = text.find("] "); end != std::string_view::npos) {
        text.remove_prefix(end + 2);
      }
    }
    message = text;
    return false;
  }
};

// ---- reading a checked text -------------------------------------------------
// Past here every text has passed the check, so the readers need not look
// for faults.

const char* skipBlanks(const char* p, const char* end) {
  while (p != end && isBlank(*p)) {
    ++p;
  }
  return p;
}

// From the opening quote past the closing one: a quote ends the string
// unless an odd number of backslashes stands before it.
const char* skipString(const char* p, const char* end) {
  // memchr finds a quote each time, because a checked string has its closing quote before end.
  const char* from = p + 1;
  for (;;) {
    const char* quote = static_cast<const char*>(std::memchr(from, '"', end - from));
    const char* back = quote;
    // Needs no bound: the walk stops at the latest at the opening quote, or at the escaped quote
    // passed before.
    while (back[-1] == '\\') {
      --back;
    }
    // In "a\\" two backslashes pair up and the quote closes the string; in "a\"b" the single one
    // escapes the quote, and the search goes on behind it.
    if ((quote - back) % 2 == 0) {
      return quote + 1;
    }
    from = quote + 1;
  }
}

// p must stand on the first character of a value in checked text. The result is just past the
// value, with no blanks taken.
const char* skipValue(const char* p, const char* end) {
  switch (*p) {
    case '"':
      return skipString(p, end);
    case '{':
    case '[': {
      int depth = 0;
      do {
        // One counter does for both kinds of bracket, since the check has already matched them.
        // Strings are jumped over whole so that brackets inside them do not count.
        const char c = *p;
        if (c == '"') {
          p = skipString(p, end);
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          --depth;
        }
        ++p;
      } while (depth > 0);
      return p;
    }
    default:
      // A number or word has no end mark of its own. It runs to a blank, a comma, a closing
      // bracket or end.
      while (p != end && !isBlank(*p) && *p != ',' && *p != ']' && *p != '}') {
        ++p;
      }
      return p;
  }
}

// The first character settles the kind in checked text, where only a minus or a digit can reach
// the default.
JsonKind kindAt(char c) {
  switch (c) {
    case '{':
      return JsonKind::kObject;
    case '[':
      return JsonKind::kArray;
    case '"':
      return JsonKind::kString;
    case 't':
    case 'f':
      return JsonKind::kBoolean;
    case 'n':
      return JsonKind::kNull;
    default:
      return JsonKind::kNumber;
  }
}

// Resolves the escape at p (a backslash) into out; returns what follows it.
const char* unescapeOne(const char* p, const char* end, std::string& out) {
  if (p[1] != 'u') {
    // The quote, the backslash and the slash stand for themselves.
    static constexpr std::string_view kNames = "bfnrt";
    // Must keep the order of kNames: 'n' is found at index 2, which is the line feed here.
    static constexpr std::string_view kControls = "\b\f\n\r\t";
    const std::size_t control = kNames.find(p[1]);
    out.push_back(control == std::string_view::npos ? p[1] : kControls[control]);
    return p + 2;
  }
  auto cp = static_cast<char32_t>(hex4(p + 2, end));
  p += 6;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    const auto low = static_cast<char32_t>(hex4(p + 2, end));
    // Joins the ten low bits of each half: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    p += 6;
  }
  appendRune(out, cp);
  return p;
}

// The text between a string's quotes with its escapes resolved.
std::string unescape(std::string_view body) {
  std::string out;
  // Enough for the whole result, as no escape resolves to more bytes than it takes: six characters
  // give at most three bytes, and a pair's twelve give four.
  out.reserve(body.size());
  const char* p = body.data();
  const char* end = p + body.size();
  while (p != end) {
    const char* backslash = static_cast<const char*>(std::memchr(p, '\\', end - p));
    if (backslash == nullptr) {
      out.append(p, end);
      break;
    }
    out.append(p, backslash);
    p = unescapeOne(backslash, end, out);
  }
  return out;
}

// The value must be a string, whose raw text holds both quotes.
std::string_view bodyOf(const JsonValue& string) {
  return string.raw().substr(1, string.raw().size() - 2);
}

}  // namespace

namespace {

// What a value of no kind we know (nlohmann's binary one) is called.
constexpr std::string_view kUnknownKind = "an unknown value";

// The name without its article: "a text" is "text", "null" stays "null".
std::string_view withoutArticle(std::string_view text) {
  return text.substr(text.find(' ') + 1);
}

}  // namespace

std::string_view jsonKindText(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kBoolean:
      return "a boolean";
    case JsonKind::kNumber:
      return "a number";
    case JsonKind::kString:
      return "a text";
    case JsonKind::kArray:
      return "a list";
    case JsonKind::kObject:
      return "an object";
  }
  return kUnknownKind;
}

std::string_view jsonKindName(JsonKind kind) {
  return withoutArticle(jsonKindText(kind));
}

std::string_view jsonKindName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return jsonKindName(JsonKind::kNull);
    case nlohmann::json::value_t::object:
      return jsonKindName(JsonKind::kObject);
    case nlohmann::json::value_t::array:
      return jsonKindName(JsonKind::kArray);
    case nlohmann::json::value_t::string:
      return jsonKindName(JsonKind::kString);
    case nlohmann::json::value_t::boolean:
      return jsonKindName(JsonKind::kBoolean);
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return jsonKindName(JsonKind::kNumber);
    default:
      return withoutArticle(kUnknownKind);
  }
}

Result<JsonValue> readJson(std::string_view text) {
  Checker checker(text);
  const char* begin = nullptr;
  if (checker.check(begin) != nullptr) {
    const char* end = text.data() + text.size();
    // The check has shown that only blanks can follow the value, so trimming them from the back
    // finds its end without scanning it again.
    while (end != begin && isBlank(end[-1])) {
      --end;
    }
    return JsonValue(kindAt(*begin), std::string_view(begin, end));
  }
  FaultFinder finder;
  // nlohmann reads the same text from the start; its first parse error ends the run and leaves the
  // message.
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &finder) && !finder.message.empty()) {
    return fail(std::move(finder.message));
  }
  // Not reached while the check and nlohmann agree; still an error.
  return failf("syntax error at byte {}", checker.offset(text));
}

JsonValue JsonValue::at(const char* begin, const char* end) {
  return JsonValue(kindAt(*begin), std::string_view(begin, skipValue(begin, end)));
}

JsonElements::JsonElements(const JsonValue& array) {
  if (array.isArray()) {
    // Stands on the closing bracket, so p_ == end_ means that no element is left. An empty list
    // starts out that way.
    end_ = array.raw().data() + array.raw().size() - 1;
    p_ = skipBlanks(array.raw().data() + 1, end_);
  }
}

std::optional<JsonValue> JsonElements::next() {
  if (p_ == end_) {
    return std::nullopt;
  }
  const JsonValue element = JsonValue::at(p_, end_);
  p_ = skipBlanks(element.raw().data() + element.raw().size(), end_);
  // Behind an element of a checked list there is either the end or a comma, so the character can
  // be skipped unseen. p_ is then on the next element.
  if (p_ != end_) {
    p_ = skipBlanks(p_ + 1, end_);  // the comma
  }
  return element;
}

JsonMembers::JsonMembers(const JsonValue& object) {
  if (object.isObject()) {
    end_ = object.raw().data() + object.raw().size() - 1;
    p_ = skipBlanks(object.raw().data() + 1, end_);
  }
}

std::optional<JsonMembers::Member> JsonMembers::next() {
  if (p_ == end_) {
    return std::nullopt;
  }
  const char* keyEnd = skipString(p_, end_);
  // keyEnd is past the closing quote, so both quotes come off the length: for "id" it is 4 - 2 =
  // 2. Escapes stay as written, and keyIs deals with them.
  const std::string_view rawKey(p_ + 1, static_cast<std::size_t>(keyEnd - p_ - 2));
  // The inner call stops on the colon, the + 1 steps over it, and the outer call reaches the
  // value.
  p_ = skipBlanks(skipBlanks(keyEnd, end_) + 1, end_);  // past the colon
  const JsonValue value = JsonValue::at(p_, end_);
  p_ = skipBlanks(value.raw().data() + value.raw().size(), end_);
  if (p_ != end_) {
    p_ = skipBlanks(p_ + 1, end_);
  }
  return Member{rawKey, value};
}

bool JsonMembers::Member::keyIs(std::string_view key) const {
  if (rawKey.find('\\') == std::string_view::npos) {
    return rawKey == key;
  }
  return unescape(rawKey) == key;
}

std::optional<JsonValue> JsonValue::find(std::string_view key) const {
  std::optional<JsonValue> found;
  // Being a search for one key, it follows findMembers: of duplicate keys the last one counts.
  findMembers(std::span(&key, 1), std::span(&found, 1));
  return found;
}

// Looks up all keys in one pass over the members. found needs a slot for each key. Slots are
// emptied first, so a missing key, or a value that is not an object, leaves them empty and never
// with an older result.
void JsonValue::findMembers(std::span<const std::string_view> keys,
                            std::span<std::optional<JsonValue>> found) const {
  for (auto& slot : found) {
    slot.reset();
  }
  JsonMembers members(*this);
  while (auto member = members.next()) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (member->keyIs(keys[i])) {
        // A later duplicate replaces an earlier one, which is why the walk goes on to the end even
        // when each key has been found.
        found[i] = member->value;
      }
    }
  }
}

std::string JsonValue::text() const {
  return isString() ? unescape(bodyOf(*this)) : std::string();
}

std::optional<std::int64_t> JsonValue::integer() const {
  // Judged by its spelling: "1.0" and "1e3" give nothing, although their values are whole.
  if (kind_ != JsonKind::kNumber || raw_.find_first_of(".eE") != std::string_view::npos) {
    return std::nullopt;
  }
  const char* begin = raw_.data();
  const char* end = begin + raw_.size();
  if (*begin == '-') {
    std::int64_t value = 0;
    const auto [stop, ec] = std::from_chars(begin, end, value);
    return ec == std::errc() && stop == end ? std::optional(value) : std::nullopt;
  }
  // Read over the full unsigned range and then converted modulo 2^64, so 18446744073709551615
  // comes back as -1. Larger numbers give nothing.
  std::uint64_t value = 0;
  const auto [stop, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || stop != end) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

nlohmann::json JsonValue::toJson() const {
  // With exceptions off, a parse failure would give a discarded value instead of a throw.
  return nlohmann::json::parse(raw_, nullptr, /*allow_exceptions=*/false);
}

// ---- reply fields -----------------------------------------------------------

Status expectObject(const JsonValue& value, std::string_view what) {
  if (!value.isObject()) {
    return failf("{} is {}, not an object", what, jsonKindText(value.kind()));
  }
  return {};
}

Status textFields(const JsonValue& object, std::span<const std::string_view> keys,
                  std::span<std::string* const> fields) {
  if (auto ok = expectObject(object, "reply"); !ok) {
    return ok;
  }
  // A fixed array spares an allocation per call; at most this many keys are looked up.
  constexpr std::size_t kMost = 16;
  std::optional<JsonValue> found[kMost];
  const std::size_t count = std::min(keys.size(), kMost);
  object.findMembers(keys.first(count), std::span(found, count));
  for (std::size_t i = 0; i < count; ++i) {
    // A missing member and an explicit null both give an empty text, so the caller cannot tell
    // them apart.
    if (!found[i] || found[i]->isNull()) {
      fields[i]->clear();
    } else if (!found[i]->isString()) {
      // Stops at the first field of a wrong kind; fields before it have already been overwritten.
      return failf("reply field \"{}\" is {}, not a text", keys[i], jsonKindText(found[i]->kind()));
    } else {
      *fields[i] = found[i]->text();
    }
  }
  return {};
}

Result<std::string> textField(const JsonValue& object, std::string_view key) {
  std::string value;
  std::string* field = &value;
  if (auto ok = textFields(object, std::span(&key, 1), std::span(&field, 1)); !ok) {
    return std::unexpected(ok.error());
  }
  return value;
}

Result<JsonValue> objectField(const JsonValue& object, std::string_view key) {
  if (auto ok = expectObject(object, "reply"); !ok) {
    return std::unexpected(ok.error());
  }
  const auto member = object.find(key);
  if (!member || member->isNull()) {
    // Absent and null read as an empty object, so callers can look up members without a test of
    // their own. The value views a string literal, which lives as long as the program.
    static const JsonValue kEmpty = readJson("{}").value();
    return kEmpty;
  }
  if (!member->isObject()) {
    return failf("reply field \"{}\" is {}, not an object", key, jsonKindText(member->kind()));
  }
  return *member;
}

// ---- base64 -----------------------------------------------------------------

namespace {

// The characters of a string's text, escapes resolved one at a time, with
// the offset each has in the resolved text.
class StringChars {
 public:
  // body is the inside of a checked string, without its quotes.
  explicit StringChars(std::string_view body) : p_(body.data()), end_(body.data() + body.size()) {}

  bool atEnd() const { return pendingAt_ == pending_.size() && p_ == end_; }
  // The offset of the next character.
  std::size_t offset() const { return offset_; }

  char next() {
    // One escape can resolve to several bytes. They wait in pending_ and are handed out one per
    // call, each adding one to the offset. Must not be called at the end, where *p_ is not part of
    // the text.
    if (pendingAt_ == pending_.size()) {
      if (*p_ != '\\') {
        ++offset_;
        return *p_++;
      }
      pending_.clear();
      pendingAt_ = 0;
      p_ = unescapeOne(p_, end_, pending_);
    }
    ++offset_;
    return pending_[pendingAt_++];
  }

  char peek() const {
    // Reading from a copy leaves this reader where it is, even when the next character is an
    // escape.
    StringChars copy = *this;
    return copy.next();
  }

  // Whole groups of four digits, and the line breaks between them, while
  // they stand unescaped (or as "\n" and "\r"): the bulk of any content.
  char* decodeGroups(char* out) {
    if (pendingAt_ != pending_.size()) {
      return out;
    }
    for (;;) {
      const std::size_t used =
          decodeBase64Groups(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), out);
      out += used / 4 * 3;
      p_ += used;
      offset_ += used;
      if (end_ - p_ >= 2 && p_[0] == '\\' && (p_[1] == 'n' || p_[1] == 'r')) {
        p_ += 2;
        offset_ += 1;
        continue;
      }
      return out;
    }
  }

 private:
  const char* p_;
  const char* end_;
  std::size_t offset_ = 0;
  std::string pending_;  // the bytes of the escape being read
  std::size_t pendingAt_ = 0;
};

bool isLineBreak(char c) {
  return c == '\n' || c == '\r';
}

std::unexpected<Error> illegalAt(std::size_t offset) {
  return failf("illegal base64 data at input byte {}", offset);
}

std::unexpected<Error> notBase64Text(const JsonValue& text) {
  return failf("base64 content is {}, not a text", jsonKindText(text.kind()));
}

// Base64 as the hosting services send it (CR and LF anywhere skipped), over
// a string's characters; out has room
// for every byte the text can hold.
Result<char*> decodeLines(StringChars& in, char* out) {
  for (;;) {
    out = in.decodeGroups(out);
    std::uint8_t digits[4] = {};
    std::size_t count = 0;
    while (count < 4) {
      if (in.atEnd()) {
        if (count == 0) {
          return out;
        }
        // A group cut short: padding is required.
        return illegalAt(in.offset() - count);
      }
      const char c = in.next();
      if (isLineBreak(c)) {
        continue;
      }
      if (const int d = base64DigitValue(c); d >= 0) {
        digits[count++] = static_cast<std::uint8_t>(d);
        continue;
      }
      if (c != '=' || count < 2) {
        return illegalAt(in.offset() - 1);
      }
      if (count == 2) {
        // "==" must follow two digits; line breaks may stand between.
        while (!in.atEnd() && isLineBreak(in.peek())) {
          in.next();
        }
        if (in.atEnd()) {
          return illegalAt(in.offset());
        }
        if (in.peek() != '=') {
          return illegalAt(in.offset() - 1);
        }
        in.next();
      }
      while (!in.atEnd() && isLineBreak(in.peek())) {
        in.next();
      }
      if (!in.atEnd()) {
        return illegalAt(in.offset());  // nothing may follow the padding
      }
      break;
    }
    const std::uint32_t v = (std::uint32_t{digits[0]} << 18) | (std::uint32_t{digits[1]} << 12) |
                            (std::uint32_t{digits[2]} << 6) | digits[3];
    *out++ = static_cast<char>(v >> 16);
    if (count > 2) {
      *out++ = static_cast<char>((v >> 8) & 0xFF);
    }
    if (count > 3) {
      *out++ = static_cast<char>(v & 0xFF);
    }
    if (count < 4) {
      return out;
    }
  }
}

}  // namespace

Result<std::string> decodeBase64Lines(const JsonValue& text) {
  if (!text.isString()) {
    return notBase64Text(text);
  }
  const std::string_view body = bodyOf(text);
  std::string out;
  // The callback below can return only a length, so a failure is carried out through this
  // variable.
  std::optional<Error> error;
  // Escapes never resolve to more characters than they take, so the text
  // as written bounds the bytes.
  out.resize_and_overwrite(body.size() / 4 * 3 + 3, [&](char* buffer, std::size_t) {
    StringChars in(body);
    auto end = decodeLines(in, buffer);
    if (!end) {
      error = std::move(end.error());
      return std::size_t{0};
    }
    // The string keeps just this many bytes; resize_and_overwrite spares filling the buffer
    // beforehand.
    return static_cast<std::size_t>(*end - buffer);
  });
  if (error) {
    return std::unexpected(std::move(*error));
  }
  return out;
}

// text must view into holder's own buffer. Decoding overwrites that buffer, on failure too, so
// text and other values read from holder must not be used afterwards.
Result<std::string> decodeBase64LinesInPlace(std::string&& holder, const JsonValue& text) {
  if (!text.isString()) {
    return notBase64Text(text);
  }
  // Every group of bytes is written after the characters it comes from have
  // been read, and is shorter than they are (escapes resolve to fewer bytes
  // than they take, too), so writing from the start of the text never
  // reaches what is still to be read.
  StringChars in(bodyOf(text));
  auto end = decodeLines(in, holder.data());
  if (!end) {
    return std::unexpected(std::move(end.error()));
  }
  // The decoded bytes start at the front of holder, wherever the text stood in it, and what is
  // left of the old content behind them is cut off.
  holder.resize(static_cast<std::size_t>(*end - holder.data()));
  return std::move(holder);
}

}  // namespace kbpush::base
