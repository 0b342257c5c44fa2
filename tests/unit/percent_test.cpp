/*
 * Pins down the exact text the base64 and percent coders produce and accept, mostly as tables of
 * input and expected result. Encoders are compared byte for byte, since a URL or request body
 * built from them must not vary. Decoders are also given malformed input, where the result is
 * either an empty optional or an error that tells the position of the offending byte. The cases
 * share no state, so they can run in any order.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/percent.h"
#include "support/base64_lines.h"

namespace kbpush::base {
namespace {

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  // The last row encodes to the values 62, 63, 62, 63, the two characters in which standard base64
  // differs from the URL-safe alphabet.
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
  // Cutting 0, 1 or 2 bytes leaves 256, 255 or 254, so the last group holds one, three or two
  // bytes and both padding lengths occur. For 256 the size is (256 + 2) / 3 * 4 = 344.
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::string part = bytes.substr(cut);
    const std::string encoded = base64Encode(part);
    EXPECT_EQ(encoded.size(), (part.size() + 2) / 3 * 4);
    EXPECT_EQ(base64Decode(encoded), part);
  }
}

TEST(Base64Test, RejectsAnythingButPaddedStandardBase64) {
  // Covers missing or misplaced padding, line breaks and blanks, the URL-safe characters, and bad
  // bytes in a middle group as well as in the last.
  for (const std::string_view text :
       {"Zg", "Zg=", "Zm9vY", "Zg==Zg==", "Zg=a", "Z===", "====", "Zm9v\n", "Zm9-", "Zm9_", "Zm 9",
        "Zm9\x80", "Zm9vZm9-Zm9v", "Zm9vZ\xFFm9Zm9v"}) {
    EXPECT_EQ(base64Decode(text), std::nullopt) << text;
  }
}

TEST(PercentTest, EscapesPathSegmentsBytewise) {
  // The row with a NUL byte gives its length, because a view made from the bare literal would end
  // at the NUL and be empty.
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
  EXPECT_EQ(unescapePercent("a%20b%2F%c3%A9+"), "a b/\xC3\xA9+");
  EXPECT_EQ(unescapePercent(""), "");
  // Decoding is a single pass: the "%" that "%25" yields does not start a new escape with the "25"
  // after it.
  EXPECT_EQ(unescapePercent("%2525"), "%25");
  for (const std::string_view text : {"%", "%2", "a%zz", "%2x", "100%"}) {
    EXPECT_EQ(unescapePercent(text), std::nullopt) << text;
  }
}

// One decoder serves the strict readers (a URL's parts, a fake's paths) and
// the lenient one of a form; where it stops is what a caller's message names.
TEST(PercentTest, DecodesStrictlyOrLenientlyAndStopsWhereTheCallerRefuses) {
  EXPECT_EQ(decodePercent("a%20b+c%zz%4", {.plusIsSpace = true, .keepBadEscapes = true}),
            "a b c%zz%4");
  EXPECT_EQ(decodePercent("a+b%2B", {.plusIsSpace = true}), "a b+");
  // The error is the offset of the "%" that starts the broken escape, not the end of the input.
  EXPECT_EQ(decodePercent("ab%2", {}), std::unexpected(std::size_t{2}));
  // Accepts a blank only when escaped and other bytes only when literal, so the predicate must see
  // how a byte was written as well as its value.
  const auto onlyEscapedBlanks = [](const PercentByte& byte) {
    return byte.escaped ? byte.value == ' ' : byte.value != ' ';
  };
  EXPECT_EQ(decodePercent("a%20b", {}, onlyEscapedBlanks), "a b");
  EXPECT_EQ(decodePercent("ab c", {}, onlyEscapedBlanks), std::unexpected(std::size_t{2}));
  // Offsets count input bytes, not decoded ones: "a" is 0, "%20" takes 1 to 3, so the refused
  // "%41" is at 4.
  EXPECT_EQ(decodePercent("a%20%41", {}, onlyEscapedBlanks), std::unexpected(std::size_t{4}));
}

TEST(Base64LinesTest, SkipsLineBreaksAndNamesTheFirstBadByte) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;  // nullopt: fails
    std::size_t badByte = 0;
  };
  // Positions include the line breaks skipped. In "YWJj\nYW" the unfinished group starts at byte
  // 5, while "YQ=" fails at 3, the end of the input.
  const std::vector<Case> cases = {
      {"", ""},
      {"YWJj", "abc"},
      {"YW\nJj\r\nZA==\n", "abcd"},
      {"YQ=\n=", "a"},
      {"YWI=", "ab"},
      {"YW*j", std::nullopt, 2},
      {"YWJj\nYW", std::nullopt, 5},  // a group without its padding
      {"YQ=", std::nullopt, 3},
      {"Y===", std::nullopt, 1},
      {"YQ==YWJj", std::nullopt, 4},  // nothing may follow padding
      {"YQ=x", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = base64DecodeLines(c.text);
    if (c.want) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
      EXPECT_EQ(*decoded, *c.want);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().message(),
                "illegal base64 data at input byte " + std::to_string(c.badByte));
    }
  }
}

TEST(PercentTest, FormValuesAndQueries) {
  EXPECT_EQ(formEncode("docs/a b.md"), "docs%2Fa+b.md");
  EXPECT_EQ(formEncode("feature/x"), "feature%2Fx");
  EXPECT_EQ(formEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(formEncode("+&=?#%\xC3\xA9"), "%2B%26%3D%3F%23%25%C3%A9");
  // The pairs come out ordered by name, not in the order given here.
  EXPECT_EQ(encodeQuery({{"ref", "feature/x"}, {"per_page", "100"}, {"path", "docs"}}),
            "path=docs&per_page=100&ref=feature%2Fx");
  EXPECT_EQ(encodeQuery({}), "");
}

TEST(PercentTest, ContentsPathsKeepTheirSlashesAndSubDelimiters) {
  EXPECT_EQ(escapeContentsPath("docs/a b.md"), "docs/a%20b.md");
  EXPECT_EQ(escapeContentsPath("$&+,:;=@-_.~/x"), "$&+,:;=@-_.~/x");
  EXPECT_EQ(escapeContentsPath("q?h#p%\xC3\xA9!'()*"), "q%3Fh%23p%25%C3%A9%21%27%28%29%2A");
}

}  // namespace
}  // namespace kbpush::base
