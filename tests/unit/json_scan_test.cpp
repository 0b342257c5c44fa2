#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_scan.h"
#include "support/base64_lines.h"

namespace kbpush::base {
namespace {

using nlohmann::json;

// What nlohmann says of a text: its parse error without the bracketed
// prefix, or nullopt when it reads the text.
std::optional<std::string> nlohmannFault(std::string_view text) {
  try {
    const json parsed = json::parse(text);
    return std::nullopt;
  } catch (const json::exception& e) {
    std::string message = e.what();
    return message.substr(message.find("] ") + 2);
  }
}

// The tree as the reader sees it, built only through its own navigation,
// so that it can be held against nlohmann's tree of the same text.
json rebuild(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::kObject: {
      json object = json::object();
      JsonMembers members(value);
      while (auto member = members.next()) {
        const std::string key = json::parse("\"" + std::string(member->rawKey) + "\"");
        object[key] = rebuild(member->value);
      }
      return object;
    }
    case JsonKind::kArray: {
      json array = json::array();
      JsonElements elements(value);
      while (auto element = elements.next()) {
        array.push_back(rebuild(*element));
      }
      return array;
    }
    case JsonKind::kString:
      return value.text();
    case JsonKind::kBoolean:
      return value.raw() == "true";
    case JsonKind::kNull:
      return nullptr;
    case JsonKind::kNumber:
      if (const auto integer = value.integer()) {
        return *integer;
      }
      return json::parse(value.raw()).get<double>();
  }
  return nullptr;
}

// Both trees' numbers as doubles where they hold one, since nlohmann keeps
// unsigned and signed integers apart and the reader reads both as int64.
bool sameTree(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_integer() && b.is_number_integer()) {
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    return a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type() || a.size() != b.size()) {
    return false;
  }
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!b.contains(it.key()) || !sameTree(it.value(), b.at(it.key()))) {
        return false;
      }
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!sameTree(a[i], b[i])) {
        return false;
      }
    }
    return true;
  }
  return a == b;
}

void expectSameAsNlohmann(std::string_view text) {
  const auto read = readJson(text);
  const auto fault = nlohmannFault(text);
  if (fault) {
    ASSERT_FALSE(read.has_value()) << "accepted: " << json(std::string(text)).dump();
    EXPECT_EQ(read.error().message(), *fault) << json(std::string(text)).dump();
    return;
  }
  ASSERT_TRUE(read.has_value()) << read.error().message() << " for "
                                << json(std::string(text)).dump();
  EXPECT_TRUE(sameTree(rebuild(*read), json::parse(text)))
      << json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(JsonScanTest, AcceptsAndRefusesExactlyWhatNlohmannDoes) {
  const std::vector<std::string> texts = {
      // accepted
      "{}", "[]", " \t\r\n{} \n", "0", "-0", "\"x\"", "true", "null",
      R"({"a":1,"b":[true,false,null,-1.5e-3,2E+2,0.0],"c":{"d":"e"}})",
      "\xEF\xBB\xBF{}",  // a byte-order mark
      R"(["\"\\\/\b\f\n\r\t\u0000\u00e9\u20AC\ud83d\ude00"])",
      "[\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"]", "[18446744073709551616]",
      "[-9223372036854775809]", "[1e-400]", std::string(300, '9'),
      R"({"a":1,"a":{"x":2},"a":"last"})", std::string(500, '[') + std::string(500, ']'),
      // refused
      "", "   ", "\xEF\xBB{}", "{", "[", "[1,]", R"({"a":1,})", "[1 2]", R"({"a" 1})", "{1:2}",
      "01", "-", "1.", ".5", "+1", "1e", "1e+", "1.e3", "1e400", "-1e400", std::string(400, '9'),
      "tru", "nul", "truex", "nullnull", "{} x", "\"abc", "\"a\nb\"", "\"\x01\"", "\"\\x\"",
      R"("\u12")", R"("\u12G4")", R"("\ud800")", R"("\ud800x")", R"("\ud800\u0041")", R"("\udc00")",
      "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x80\x80\"", "\"\xED\xA0\x80\"",
      "\"\xF0\x80\x80\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\x80\"",
      "\"\xC3\"", "\"\xE2\x82\"", std::string("[1,\0]", 5), "[\"a\"\"b\"]", "{\"a\":}", "{\"a\"}",
      "[,1]", "]", "}", std::string(100, '[')};
  for (const auto& text : texts) {
    expectSameAsNlohmann(text);
  }
}

// Mutations of a reply-like text, many of them broken: whatever nlohmann
// makes of each, the reader must make the same.
TEST(JsonScanTest, AgreesWithNlohmannOnMutatedTexts) {
  const std::string seed =
      R"({"tree":[{"path":"a\/b.txt","type":"blob","sha":"0f","size":12},)"
      R"({"path":"d\u00e9j\u00e0","type":"tree","n":[1,-2.5e3,true,null]}],)"
      R"("content":"Zm9v\nYmFy\n","x":{"y":{"z":[[],{}]}},"e":"\ud83d\ude00\"\\"})";
  const std::string pieces[] = {"\"",   "\\",   "{",    "}",       "[", "]", ",",   ":",
                                "1",    "-",    ".",    "e",       " ", "n", "\\u", "\\n",
                                "\xC3", "\xA9", "\x01", "\\ud800", "0", "E", "+",   "null"};
  std::mt19937 random(20261216);
  for (int round = 0; round < 4000; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < edits; ++i) {
      const std::size_t at = random() % (text.size() + 1);
      const std::string& piece = pieces[random() % std::size(pieces)];
      switch (random() % 3) {
        case 0:
          text.insert(at, piece);
          break;
        case 1:
          text.erase(at, 1 + random() % 3);
          break;
        default:
          text.replace(at, 1, piece);
      }
    }
    expectSameAsNlohmann(text);
    if (HasFatalFailure()) {
      return;
    }
  }
}

TEST(JsonScanTest, FindsTheLastOfDuplicateMembersAndSkipsNestedOnes) {
  const std::string text =
      R"({"inner":{"name":"nested","list":[{"name":"deeper"}]},"n\u0061me":"first",)"
      R"("name":"second","skip":"a \"name\": \"quoted\"","other":[1,{"name":3}]})";
  const auto value = readJson(text);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->find("name")->text(), "second");
  EXPECT_EQ(value->find("inner")->find("name")->text(), "nested");
  EXPECT_FALSE(value->find("list").has_value());
  EXPECT_FALSE(value->find("nam").has_value());
  EXPECT_FALSE(value->find("other")->find("name").has_value());  // a list has no members

  const std::string_view keys[] = {"skip", "name", "absent"};
  std::optional<JsonValue> found[3];
  value->findMembers(keys, found);
  EXPECT_EQ(found[0]->text(), R"(a "name": "quoted")");
  EXPECT_EQ(found[1]->text(), "second");
  EXPECT_FALSE(found[2].has_value());

  // An escaped key is matched by what it says.
  const auto escaped = readJson(R"({"\u0063ontent":"x","a\"b":"y"})");
  EXPECT_EQ(escaped->find("content")->text(), "x");
  EXPECT_EQ(escaped->find("a\"b")->text(), "y");
}

TEST(JsonScanTest, TakesElementsOneAtATimeAsViewsOfTheText) {
  const std::string text = R"( [ 1 , "a\"]" , {"b":[2,"]"]} , [] , null ] )";
  const auto value = readJson(text);
  ASSERT_TRUE(value.has_value());
  JsonElements elements(*value);
  std::vector<std::string_view> raws;
  while (auto element = elements.next()) {
    EXPECT_GE(element->raw().data(), text.data());
    EXPECT_LE(element->raw().data() + element->raw().size(), text.data() + text.size());
    raws.push_back(element->raw());
  }
  EXPECT_EQ(raws,
            (std::vector<std::string_view>{"1", R"("a\"]")", R"({"b":[2,"]"]})", "[]", "null"}));
  EXPECT_FALSE(JsonElements(*readJson("[]")).next().has_value());
  EXPECT_FALSE(JsonElements(*readJson(R"({"a":1})")).next().has_value());
}

TEST(JsonScanTest, ReadsIntegersAsNlohmannDoes) {
  for (const std::string_view text :
       {"7", "-0", "0", "1.0", "1e2", "-3", "9223372036854775807", "9223372036854775808",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808",
        "-9223372036854775809", "\"7\"", "true", "null"}) {
    const json expected = json::parse(text);
    const auto integer = readJson(text)->integer();
    if (expected.is_number_integer()) {
      EXPECT_EQ(integer, expected.get<std::int64_t>()) << text;
    } else {
      EXPECT_FALSE(integer.has_value()) << text;
    }
  }
}

TEST(JsonScanTest, ReportsReplyShapesWithTheClientsMessages) {
  struct Case {
    std::string_view body;
    std::string_view key;
    std::string_view text;    // textField's value, or its error
    std::string_view object;  // objectField's value (raw), or its error
  };
  const Case cases[] = {
      {R"({"k":"v"})", "k", "v", R"(reply field "k" is a text, not an object)"},
      {R"({"k":null})", "k", "", "{}"},
      {R"({})", "k", "", "{}"},
      {R"({"k":{"sha":"1"}})", "k", R"(reply field "k" is an object, not a text)",
       R"({"sha":"1"})"},
      {R"({"k":[1]})", "k", R"(reply field "k" is a list, not a text)",
       R"(reply field "k" is a list, not an object)"},
      {R"({"k":1.5})", "k", R"(reply field "k" is a number, not a text)",
       R"(reply field "k" is a number, not an object)"},
      {R"({"k":false})", "k", R"(reply field "k" is a boolean, not a text)",
       R"(reply field "k" is a boolean, not an object)"},
      {R"({"k":1,"k":"later"})", "k", "later", R"(reply field "k" is a text, not an object)"},
      {R"([{"k":"v"}])", "k", "reply is a list, not an object", "reply is a list, not an object"},
      {R"("text")", "k", "reply is a text, not an object", "reply is a text, not an object"},
      {"null", "k", "reply is null, not an object", "reply is null, not an object"},
  };
  for (const auto& c : cases) {
    const auto value = readJson(c.body);
    ASSERT_TRUE(value.has_value()) << c.body;
    const auto text = textField(*value, c.key);
    EXPECT_EQ(text ? *text : text.error().message(), c.text) << c.body;
    const auto object = objectField(*value, c.key);
    EXPECT_EQ(object ? std::string(object->raw()) : object.error().message(), c.object) << c.body;
  }
  EXPECT_EQ(expectObject(*readJson("[]"), "reply").error().message(),
            "reply is a list, not an object");

  // Several fields in one pass: the first bad one in the order asked.
  const auto reply = readJson(R"({"b":2,"a":"x","c":[],"d":"y"})");
  std::string a = "old", c, d;
  const std::string_view keys[] = {"a", "d", "c"};
  std::string* const fields[] = {&a, &d, &c};
  EXPECT_EQ(textFields(*reply, keys, fields).error().message(),
            R"(reply field "c" is a list, not a text)");
  const std::string_view good[] = {"a", "d", "missing"};
  std::string missing = "old";
  std::string* const goodFields[] = {&a, &d, &missing};
  ASSERT_TRUE(textFields(*reply, good, goodFields).has_value());
  EXPECT_EQ(a, "x");
  EXPECT_EQ(d, "y");
  EXPECT_EQ(missing, "");
}

// A kind has one name whichever reader saw the value: with its article in
// the reply-field messages, bare in the ones that show an odd error body.
TEST(JsonScanTest, NamesEachKindOnceForBothReaders) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"null", "null"},  {"true", "boolean"}, {"-1", "number"}, {"2.5", "number"},
      {R"("")", "text"}, {"[]", "list"},      {"{}", "object"},
  };
  for (const auto& [text, name] : cases) {
    EXPECT_EQ(jsonKindName(readJson(text)->kind()), name) << text;
    EXPECT_EQ(jsonKindName(json::parse(text)), name) << text;
  }
  EXPECT_EQ(jsonKindText(JsonKind::kObject), "an object");
  EXPECT_EQ(jsonKindName(json::binary({1})), "unknown value");
}

// The base64 of a JSON string, decoded in place, must give what the plain
// decoder gives for the string nlohmann reads: the same bytes, or the same
// error at the same offset.
void expectSameBase64(const std::string& quoted) {
  const auto value = readJson(quoted);
  ASSERT_TRUE(value.has_value()) << quoted;
  const auto expected = base64DecodeLines(json::parse(quoted).get<std::string>());
  // Written over its own reply, after a member that comes first.
  std::string reply = R"({"encoding":"base64","content":)" + quoted + "}";
  const auto content = readJson(reply)->find("content");
  ASSERT_TRUE(content.has_value()) << quoted;
  for (const auto& decoded :
       {decodeBase64Lines(*value), decodeBase64LinesInPlace(std::move(reply), *content)}) {
    if (expected) {
      ASSERT_TRUE(decoded.has_value()) << quoted << ": " << decoded.error().message();
      EXPECT_EQ(*decoded, *expected) << quoted;
    } else {
      ASSERT_FALSE(decoded.has_value()) << quoted;
      EXPECT_EQ(decoded.error().message(), expected.error().message()) << quoted;
    }
  }
}

TEST(JsonScanTest, DecodesBase64FromTheEscapedTextWithTheSameOffsets) {
  for (const std::string body :
       {"",
        "Zm9v",
        R"(Zm9v\nYmFy\n)",
        R"(Zm9v\r\nYmE=\r\n)",
        "Zm9vYg==",
        R"(Zm9vYg=\n=)",
        R"(Zm9vYg=\n)",
        R"(Zm9vYg=\n\n)",
        "Zm9vY",
        "Zm9vYm",
        "Zm9v!",
        R"(Zm\u0039v)",
        R"(Zm\n9v\nYg\n==)",
        R"(\/\/\/\/)",
        R"(Zm9vYg==\nx)",
        "====",
        "Zg=",
        "Zg==Zg==",
        R"(Zm9v\u00e9)",
        R"(\u00e9Zm9v)",
        R"(Zm9v\u2028)",
        R"(Zg\u003d\u003d)",
        R"(Zg=\u003d)",
        R"(Zm9v\t)",
        R"(Zm9vYmFy\n\n\n)",
        "Z",
        R"(\n)",
        R"(\nZ)",
        R"(Zm9vYmFyZm9vYmFy\nZm9=)",
        "Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFy"}) {
    expectSameBase64("\"" + body + "\"");
  }
  const std::string pieces[] = {"A",     "Zm",        "9v",    "/", "+",         "=", R"(\n)",
                                R"(\r)", R"(\u0041)", R"(\/)", "!", R"(\u00e9)", " ", R"(\u003d)"};
  std::mt19937 random(1216);
  for (int round = 0; round < 6000; ++round) {
    std::string body;
    const int count = static_cast<int>(random() % 14);
    for (int i = 0; i < count; ++i) {
      body += pieces[random() % std::size(pieces)];
    }
    expectSameBase64("\"" + body + "\"");
    if (HasFatalFailure()) {
      return;
    }
  }
  EXPECT_EQ(decodeBase64Lines(*readJson("12")).error().message(),
            "base64 content is a number, not a text");
}

TEST(JsonScanTest, ReadsALargeContentInPlace) {
  std::string bytes;
  for (std::size_t i = 0; i < (3u << 20); ++i) {
    bytes.push_back(static_cast<char>(i * 7 + (i >> 11)));
  }
  const std::string encoded = base64Encode(bytes);
  std::string wrapped;
  for (std::size_t i = 0; i < encoded.size(); i += 60) {
    wrapped += encoded.substr(i, 60) + "\\n";
  }
  const std::string reply =
      R"({"type":"file","content":")" + wrapped + R"(","encoding":"base64","size":3145728})";
  const auto value = readJson(reply);
  ASSERT_TRUE(value.has_value());
  const auto content = value->find("content");
  ASSERT_TRUE(content.has_value());
  // A view into the reply, not a copy of it.
  EXPECT_EQ(content->raw().data(), reply.data() + reply.find(wrapped) - 1);
  EXPECT_EQ(content->raw().size(), wrapped.size() + 2);
  const auto decoded = decodeBase64Lines(*content);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(*decoded == bytes);
  EXPECT_EQ(value->find("encoding")->text(), "base64");

  // Over the reply itself, which becomes the bytes without another buffer.
  std::string held = reply;
  const auto heldContent = readJson(held)->find("content");
  const char* start = held.data();
  auto inPlace = decodeBase64LinesInPlace(std::move(held), *heldContent);
  ASSERT_TRUE(inPlace.has_value()) << inPlace.error().message();
  EXPECT_TRUE(*inPlace == bytes);
  EXPECT_EQ(inPlace->data(), start);
  EXPECT_EQ(decodeBase64LinesInPlace(std::string("12"), *readJson("12")).error().message(),
            "base64 content is a number, not a text");
}

}  // namespace
}  // namespace kbpush::base
