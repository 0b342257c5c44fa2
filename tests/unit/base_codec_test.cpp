/*
 * Pins down the base64 and percent codecs with fixed tables, plus a round trip over all byte
 * values. Malformed input must come back as nullopt, never as a partial result.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/percent.h"

namespace kbpush::base {
namespace {

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  // The lengths cover all three padding cases, and the last row produces "+" and "/", the two
  // digits that differ in the URL-safe alphabet.
  const std::vector<std::pair<std::string_view, std::string_view>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), std::optional<std::string>(plain)) << encoded;
  }
}

TEST(Base64Test, RoundTripsEveryByteAtEveryAlignment) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes.push_back(static_cast<char>(i));
  }
  // Dropping 0, 1 or 2 leading bytes shifts every value through each position in a group. The
  // sizes 256, 255 and 254 encode to 344, 340 and 340 characters.
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::string part = bytes.substr(cut);
    const std::string encoded = base64Encode(part);
    EXPECT_EQ(encoded.size(), (part.size() + 2) / 3 * 4);
    EXPECT_EQ(base64Decode(encoded), part);
  }
}

// Covers missing or misplaced padding, data after padding, URL-safe digits, blanks and a non-ASCII
// byte. A line break is refused here, whereas base64DecodeLines skips it.
TEST(Base64Test, RejectsAnythingButPaddedStandardBase64) {
  for (const std::string_view text : {"Zg", "Zg=", "Zm9vY", "Zg==Zg==", "Zg=a", "Z===", "====",
                                      "Zm9v\n", "Zm9-", "Zm9_", "Zm 9", "Zm9\x80"}) {
    EXPECT_EQ(base64Decode(text), std::nullopt) << text;
  }
}

TEST(PercentTest, EscapesPathSegmentsBytewise) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},
      {"AZaz09-._~$&+:=@", "AZaz09-._~$&+:=@"},
      {"a b", "a%20b"},
      {"/#?;,%", "%2F%23%3F%3B%2C%25"},
      {"!'()*[]", "%21%27%28%29%2A%5B%5D"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {std::string_view("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [segment, want] : cases) {
    EXPECT_EQ(escapePathSegment(segment), want);
  }
}

TEST(PercentTest, UnescapesAndRejectsIncompleteEscapes) {
  // A plus sign stays a plus sign, and hex digits may be in either case.
  EXPECT_EQ(unescapePercent("a%20b%2F%c3%A9+"), "a b/\xC3\xA9+");
  EXPECT_EQ(unescapePercent(""), "");
  // Decoding is a single pass: the "%25" that results is not decoded again.
  EXPECT_EQ(unescapePercent("%2525"), "%25");
  for (const std::string_view text : {"%", "%2", "a%zz", "%2x", "100%"}) {
    EXPECT_EQ(unescapePercent(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace kbpush::base
