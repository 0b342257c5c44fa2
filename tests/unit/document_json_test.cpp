// How kbsink reads a document from a request body: in place, as strictly as
// a JSON library would.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "kbsink/document_json.h"
#include "kbsink_test_support.h"

namespace kbpush::kbsink {
namespace {

using nlohmann::json;

// The reference is not const because the span gives the parser writable bytes: it works inside the
// body itself. A Document views its texts, so the string has to outlive the result and should not
// be read as the original JSON afterwards.
base::Result<Document> parse(std::string& body) {
  return parseDocument(std::span(body.data(), body.size()));
}

// A valid document around one raw member value, so that every JSON form can
// be tried where the parser meets it: the top level and inside an object.
std::string withExtra(const std::string& rawValue) {
  // The six keys a document needs come first and are well formed, so whatever goes wrong is due to
  // the raw value. Even a valid value gives no Document, because the key extra is itself refused.
  return R"({"subunitId":"s","sourceUri":"u","title":"t","mediaType":"m",)"
         R"("lastUpdateTime":"l","content":"YWJj","extra":)" +
         rawValue + "}";
}

// The document route refused exactly the bodies nlohmann::json refused
// before the body was read in place; it must go on doing so.
TEST(KbsinkDocumentJsonTest, RefusesExactlyWhatAJsonParserRefuses) {
  // The list carries no expected verdicts, since nlohmann::json is asked for each one. The string
  // with a NUL is given its length, 5, because a plain literal would end at the NUL. The 100,001
  // nested arrays would exhaust the stack of a parser that recursed at each bracket.
  const std::vector<std::string> values = {
      "1",
      "-0",
      "0.5",
      "-1.5e+10",
      "1E-3",
      "1e999",
      "-1e999",
      "1e-999",
      "123456789012345678901234567890",
      std::string(400, '9'),
      "01",
      "1.",
      ".5",
      "+1",
      "-",
      "1e",
      "0x10",
      "true",
      "false",
      "null",
      "tru",
      "nulll",
      "True",
      "[]",
      "[1,2,[3,{}]]",
      "[1,]",
      "[,1]",
      "{}",
      R"({"a":1,"b":[true]})",
      R"({"a"})",
      R"({"a":1,})",
      R"({1:2})",
      R"("plain")",
      R"("\u00e9\ud83d\ude00")",
      R"("\ud83d")",
      R"("\ude00")",
      R"("\ud83dx")",
      R"("\ud83d\u0041")",
      R"("\u12")",
      R"("\x41")",
      R"("\/\b\f\n\r\t\"\\")",
      "\"a\tb\"",
      "\"a\x01\"",
      std::string("\"a\0b\"", 5),
      "\"\xc3\xa9\"",
      "\"\xc3\"",
      "\"\xe9\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xef\xbf\xbd\"",
      "\"\xf0\x9f\x98\x80\"",
      "\"\xf0\x9f\x98\"",
      "[" + std::string(100000, '[') + std::string(100000, ']') + "]",
      std::string(5000, '[') + std::string(4999, ']'),
      " \t\r\n1",
      "\f1",
      "\v1",
      "1 2",
      "",
  };
  for (const std::string& value : values) {
    // The third form starts with a UTF-8 byte order mark, which nlohmann::json skips. Each body is
    // a copy, so the parser has a string of its own to work in.
    for (std::string body : {value, withExtra(value), "\xEF\xBB\xBF" + withExtra(value)}) {
      // This has to run before parse, which is free to change the bytes being judged.
      const bool accepted = json::accept(body);
      auto parsed = parse(body);
      // Other refusals count as valid JSON here: a bare 1 is JSON, though no document. The test of
      // parsed comes first because error() may be read only on a failure.
      const bool refusedAsJson = !parsed && parsed.error().message() == "body is not valid JSON";
      EXPECT_EQ(refusedAsJson, !accepted) << body.substr(0, 80);
    }
  }
  for (std::string body :
       {std::string("\xEF\xBB"), std::string("\xEF\xBB{}"), std::string("\xEF")}) {
    EXPECT_EQ(parse(body).error().message(), "body is not valid JSON");
  }
}

TEST(KbsinkDocumentJsonTest, DecodesEscapesAndContentLikeAJsonParser) {
  std::string body =
      R"({"subunitId":"s\u0000t","sourceUri":"a\/b\\c\"d","title":"\u00e9\ud83d\ude00\t",)"
      R"("mediaType":"text/plain","lastUpdateTime":"2024","content":"\u0041P9h\/w=="})";
  // The expected values are taken while the body still holds its original text.
  const json expected = json::parse(body);
  auto document = parse(body);
  ASSERT_TRUE(document.has_value()) << document.error().message();
  EXPECT_EQ(document->subunitId, expected["subunitId"].get<std::string>());
  EXPECT_EQ(document->sourceUri, expected["sourceUri"].get<std::string>());
  EXPECT_EQ(document->title, expected["title"].get<std::string>());
  // The escapes have to be undone before the base64: the member becomes AP9h/w==, which decodes to
  // the bytes 00 FF 61 FF.
  EXPECT_EQ(document->content, base::base64Decode(expected["content"].get<std::string>()).value());
}

TEST(KbsinkDocumentJsonTest, ReasonsFollowTheRouteOrder) {
  // Most bodies hold two faults, which fixes the order of the checks: unexpected key, then wrong
  // type, then repeated key, then base64. The fourth repeats content with a last value that is no
  // base64, and the repetition is what gets reported.
  const struct {
    std::string body;
    std::string reason;
  } cases[] = {
      // A repeated key counts with its last value, as a parsed object holds it.
      {withExtra("1").replace(1, 0, R"("title":1,)"), "unexpected key: extra"},
      {R"({"title":"t","title":2,"subunitId":"s","sourceUri":"u","mediaType":"m",)"
       R"("lastUpdateTime":"l","content":""})",
       "key title must be a string"},
      {R"({"zz":1,"aa":2,"subunitId":"s","sourceUri":"u","title":"t","mediaType":"m",)"
       R"("lastUpdateTime":"l","content":""})",
       "unexpected key: aa"},
      {R"({"content":"","sourceUri":"u","content":"!","subunitId":"s","sourceUri":"v",)"
       R"("title":"t","mediaType":"m","lastUpdateTime":"l"})",
       "repeated key: content"},
      {R"({"subunitId":"s","sourceUri":"u","title":"t","mediaType":"m","lastUpdateTime":"l",)"
       R"("cont\u0065nt":"YW=j"})",
       "content is not valid base64"},
  };
  for (const auto& c : cases) {
    std::string body = c.body;
    auto parsed = parse(body);
    ASSERT_FALSE(parsed.has_value()) << c.body;
    EXPECT_EQ(parsed.error().message(), c.reason) << c.body;
  }
}

}  // namespace
}  // namespace kbpush::kbsink
