// A lean reader of JSON replies: the text is checked once, as strictly as
// nlohmann's parser checks it, and then read in place for the few members a
// caller names. No tree is built and no large string is copied: a value is a
// view of the reply's own text, array elements are taken one at a time, and
// base64 content is decoded straight from the reply into the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kbpush::base {

enum class JsonKind : unsigned char { kNull, kBoolean, kNumber, kString, kArray, kObject };

// How reply errors name a kind: "null", "a boolean", "a number", "a text",
// "a list", "an object".
std::string_view jsonKindText(JsonKind kind);
// The same names without their article: "null", "boolean", ..., "object";
// also for a value nlohmann has read.
std::string_view jsonKindName(JsonKind kind);
std::string_view jsonKindName(const nlohmann::json& value);

// One value of a checked JSON text: a view of the text, valid while it lives.
// Reading members or elements of a value of another kind finds nothing.
class JsonValue {
 public:
  // null
  JsonValue() = default;

  JsonKind kind() const { return kind_; }
  bool isNull() const { return kind_ == JsonKind::kNull; }
  bool isString() const { return kind_ == JsonKind::kString; }
  bool isArray() const { return kind_ == JsonKind::kArray; }
  bool isObject() const { return kind_ == JsonKind::kObject; }
  // The value as it stands in the text, a string with its quotes.
  std::string_view raw() const { return raw_; }

  // The member named key; of duplicate members the last, as nlohmann keeps it.
  std::optional<JsonValue> find(std::string_view key) const;
  // found[i] becomes the member named keys[i] (nullopt when absent), all in
  // one pass over the object.
  void findMembers(std::span<const std::string_view> keys,
                   std::span<std::optional<JsonValue>> found) const;

  // A string's text with its escapes resolved; empty for other kinds.
  std::string text() const;
  // An integer as nlohmann reads it: a number without fraction or exponent
  // that fits 64 bits (above INT64_MAX it wraps, like get<std::int64_t>).
  std::optional<std::int64_t> integer() const;
  // The value parsed by nlohmann, for messages that show it and for small
  // values that are easier to read as a tree.
  nlohmann::json toJson() const;

 private:
  friend class JsonElements;
  friend class JsonMembers;
  friend Result<JsonValue> readJson(std::string_view);
  JsonValue(JsonKind kind, std::string_view raw) : kind_(kind), raw_(raw) {}
  static JsonValue at(const char* begin, const char* end);

  JsonKind kind_ = JsonKind::kNull;
  std::string_view raw_ = "null";
};

// The elements of an array, one at a time, in order.
class JsonElements {
 public:
  explicit JsonElements(const JsonValue& array);
  std::optional<JsonValue> next();

 private:
  const char* p_ = nullptr;
  const char* end_ = nullptr;
};

// The members of an object, one at a time, in order, duplicates included.
class JsonMembers {
 public:
  explicit JsonMembers(const JsonValue& object);
  struct Member {
    std::string_view rawKey;  // between the quotes, escapes unresolved
    JsonValue value;
    bool keyIs(std::string_view key) const;
  };
  std::optional<Member> next();

 private:
  const char* p_ = nullptr;
  const char* end_ = nullptr;
};

// Checks the whole text as nlohmann's parser does (UTF-8 in strings, escapes
// and surrogate pairs, numbers that overflow a double, a byte-order mark at
// the start, nothing but blanks after the value) and returns its value. A
// text that is not JSON fails with nlohmann's own description of the fault,
// without its bracketed prefix.
Result<JsonValue> readJson(std::string_view text);

// Reply fields, with the messages the REST clients give: a value that must
// be an object fails with "<what> is <kind>, not an object"; a field read
// from something else than an object with "reply is <kind>, not an object".
Status expectObject(const JsonValue& value, std::string_view what);
// Absent and null read as empty; any other kind than a string fails with
// "reply field \"<key>\" is <kind>, not a text".
Result<std::string> textField(const JsonValue& object, std::string_view key);
// The fields in one pass over the object; the first one of the wrong kind,
// in the order given, makes the error.
Status textFields(const JsonValue& object, std::span<const std::string_view> keys,
                  std::span<std::string* const> fields);
// A member that must be an object; absent and null read as an empty one.
// Fails with "reply field \"<key>\" is <kind>, not an object".
Result<JsonValue> objectField(const JsonValue& object, std::string_view key);

// Base64 as the hosting services send it, read from a string value without
// resolving it first: line breaks (also written as escapes) are skipped, and
// an error, "illegal base64 data at input byte N", names the offset of the
// first bad byte in the string's text (line breaks counted). A value that is
// no string fails.
Result<std::string> decodeBase64Lines(const JsonValue& text);
// The same, written over the JSON text that holds the value, which then
// becomes the bytes: holder must be the string the value is a view of. A
// byte decoded never outruns the characters it comes from, so the text is
// overwritten only where it has been read. The JSON, and every value read
// from it, is spent, even when the decoding fails.
Result<std::string> decodeBase64LinesInPlace(std::string&& holder, const JsonValue& text);

}  // namespace kbpush::base
