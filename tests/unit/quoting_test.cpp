/*
 * Checks how arbitrary bytes are turned into text fit for a message, by comparing the exact output
 * for chosen inputs. Double quotes can represent any byte string through escapes; back quotes show
 * the text raw and give way to the double-quoted form when that is impossible. Lists are joined
 * without any quoting.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/quoting.h"

namespace kbpush::base {
namespace {

using namespace std::string_view_literals;

struct TextCase {
  std::string_view input;
  std::string_view want;
};

TEST(QuoteTest, EscapesLikeGoQuotedStrings) {
  const std::vector<TextCase> cases = {
      {"", R"("")"},
      {"plain/path.txt", R"("plain/path.txt")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1f\x7f"sv, R"("\x01\x1f\x7f")"},
      {"\0x"sv, R"("\x00x")"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is printable
      // Bytes outside valid UTF-8, each on its own.
      {"\x80", R"("\x80")"},
      {"a\xFF", R"("a\xff")"},
      {"\xC3(", R"("\xc3(")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
      // Non-printable code points.
      {"\xC2\x85", R"("\u0085")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xC2\xAD", R"("\u00ad")"},
      {"\xD8\x9C", R"("\u061c")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xE2\x80\xAF", R"("\u202f")"},
      {"\xE2\x81\xA4", R"("\u2064")"},
      {"\xE3\x80\x80", R"("\u3000")"},
      {"\xEE\x80\x80", R"("\ue000")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xEF\xBF\xBF", R"("\uffff")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      // Printable neighbours of the ranges above.
      {"\xE2\x80\x90\xE2\x81\xA5", "\"\xE2\x80\x90\xE2\x81\xA5\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.input), c.want) << "input: " << c.input;
  }
}

TEST(BackquoteTest, UsesBackQuotesOnlyWhenNothingNeedsEscaping) {
  // A tab and a no-break space stay raw here, though quote() escapes both. A back quote, newline,
  // DEL, invalid byte or byte order mark forces the double-quoted form.
  const std::vector<TextCase> cases = {
      {"", "``"},
      {"src/main.go", "`src/main.go`"},
      {"a\tb", "`a\tb`"},
      {"caf\xC3\xA9 \xC2\xA0", "`caf\xC3\xA9 \xC2\xA0`"},
      {"a`b", R"("a`b")"},
      {"a\nb", R"("a\nb")"},
      {"a\x7f", R"("a\x7f")"},
      {"a\x80", R"("a\x80")"},
      {"\xEF\xBB\xBFx", R"("\ufeffx")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backquote(c.input), c.want) << "input: " << c.input;
  }
}

TEST(FormatListTest, JoinsWithBlanksInsideBrackets) {
  EXPECT_EQ(formatList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(formatList(std::vector<std::string>{"a"}), "[a]");
  // Items are not quoted, so a blank within an item looks like a separator and a final empty item
  // shows only as a blank before the bracket.
  EXPECT_EQ(formatList(std::vector<std::string>{"a", "b c", ""}), "[a b c ]");
}

}  // namespace
}  // namespace kbpush::base
