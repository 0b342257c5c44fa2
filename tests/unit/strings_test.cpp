#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/quoting.h"
#include "base/strings.h"

namespace kbpush::base {
namespace {

struct TextCase {
  std::string_view input;
  std::string_view want;
};

TEST(DecodeRuneTest, ConsumesOneByteForEveryInvalidSequence) {
  struct Case {
    std::string_view input;
    char32_t rune;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"", kReplacementChar, 0},
      {"a", 'a', 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", kReplacementChar, 1},
      {"\xC1\xBF", kReplacementChar, 1},      // overlong
      {"\xE0\x9F\xBF", kReplacementChar, 1},  // overlong
      {"\xF0\x8F\xBF\xBF", kReplacementChar, 1},
      {"\xED\xA0\x80", kReplacementChar, 1},  // surrogate
      {"\xF4\x90\x80\x80", kReplacementChar, 1},
      {"\xF5\x80\x80\x80", kReplacementChar, 1},
      {"\xE2\x82", kReplacementChar, 1},  // truncated
      {"\xE2\x82x", kReplacementChar, 1},
  };
  for (const auto& c : cases) {
    const DecodedRune r = decodeRune(c.input);
    EXPECT_EQ(r.rune, c.rune) << "input: " << quote(c.input);
    EXPECT_EQ(r.size, c.size) << "input: " << quote(c.input);
  }
}

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::vector<TextCase> cases = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // NBSP, U+3000
      {"\xC2\x85\xE2\x80\x8A"
       "x\xE2\x80\xA9",
       "x"},  // U+0085, U+200A, U+2029
      {"a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not space
      // Lone bytes that equal a space's code point are not space.
      {"\xA0x\x85", "\xA0x\x85"},
      {" x \x80\x80", "x \x80\x80"},
      {" \xE3\x80 x", "\xE3\x80 x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.input), c.want) << "input: " << quote(c.input);
  }
}

TEST(ToLowerSimpleTest, MapsEveryScriptAndReplacesBadBytes) {
  const std::vector<TextCase> cases = {
      {"README.MD", "readme.md"},
      {"\xC3\x80\xC3\x89", "\xC3\xA0\xC3\xA9"},  // ÀÉ
      {"\xC4\xB0", "i"},                         // İ
      {".\xC4\xB0"
       "CO",
       ".ico"},
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ, no final sigma
      {"\xD0\x9F\xD0\xA0", "\xD0\xBF\xD1\x80"},                  // ПР
      {"\xE2\x84\xAA", "k"},                                     // Kelvin sign
      {"\xE1\xBA\x9E", "\xC3\x9F"},                              // capital sharp s
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret
      {"\xE6\x97\xA5 1_-", "\xE6\x97\xA5 1_-"},
      {"A\x80"
       "B\xC3",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toLowerSimple(c.input), c.want) << "input: " << quote(c.input);
  }
}

TEST(EqualsIgnoreCaseTest, FoldsASCIILettersOnly) {
  EXPECT_TRUE(equalsIgnoreCase("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(equalsIgnoreCase("", ""));
  EXPECT_FALSE(equalsIgnoreCase("Host", "Hos"));
  EXPECT_FALSE(equalsIgnoreCase("[", "{"));  // 0x5B and 0x7B differ by the case bit
  EXPECT_FALSE(equalsIgnoreCase("\xC3\x89", "\xC3\xA9"));
}

TEST(SplitKeepEmptyTest, KeepsEveryPiece) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(splitKeepEmpty("", '/'), Pieces{""});
  EXPECT_EQ(splitKeepEmpty("a", '/'), Pieces{"a"});
  EXPECT_EQ(splitKeepEmpty("/a//b c/", '/'), (Pieces{"", "a", "", "b c", ""}));
}

TEST(ParseNumberTest, TakesOnlyTextThatIsWhollyANumberInRange) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"-", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5s", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseNumber<std::int64_t>(c.text), c.want) << "text: " << quote(c.text);
  }
  EXPECT_EQ(parseNumber<double>("1.5"), 1.5);
  EXPECT_EQ(parseNumber<double>("1e999"), std::nullopt);
  EXPECT_EQ(parseNumber<double>("+1.5"), std::nullopt);
}

TEST(EscapeControlsTest, ControlCharactersButTabAndDelAreEscaped) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"plain/path.txt", "plain/path.txt"},
      {"x\n2026/12/16 01:00:00 run_handler.cpp:96: forged",
       "x\\n2026/12/16 01:00:00 run_handler.cpp:96: forged"},
      {"a\rb\x1b[31mc", "a\\rb\\x1b[31mc"},
      {std::string_view("nul\0x", 5), "nul\\x00x"},
      // Tab stays, DEL goes, and bytes from 0x80 up stay as they are.
      {"tab\tstays \x7f\xC3\xA9\xff", "tab\tstays \\x7f\xC3\xA9\xff"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(escapeControls(in), want);
  }
}

}  // namespace
}  // namespace kbpush::base
