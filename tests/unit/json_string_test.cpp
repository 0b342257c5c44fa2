#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_string.h"
#include "base/quoting.h"

namespace kbpush::base {
namespace {

TEST(AppendJsonStringTest, WritesWireEscapes) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"docs/a&b.txt", R"("docs/a\u0026b.txt")"},
      {"<a href>", R"("\u003ca href\u003e")"},
      {"say \"hi\" \\", R"("say \"hi\" \\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x0e\x1f", 5), R"("\u0000\u0001\u000b\u000e\u001f")"},
      {"/\x7f'=", "\"/\x7f'=\""},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\""},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"\xEF\xBF\xBD", "\"" + fffd + "\""},
      {"\x80", "\"" + fffd + "\""},
      {"a\xC3", "\"a" + fffd + "\""},
      {"\xC3(", "\"" + fffd + "(\""},
      {"\xE2\x82", "\"" + fffd + fffd + "\""},
      {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},
      {"\xC0\xAF", "\"" + fffd + fffd + "\""},
      {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
      {"\xFF<", "\"" + fffd + "\\u003c\""},
  };
  for (const auto& [input, want] : cases) {
    std::string out;
    appendJsonString(out, input);
    EXPECT_EQ(out, want) << "input: " << quote(input);
  }
}

TEST(AppendJsonStringTest, AppendsAfterExistingText) {
  std::string out = R"({"title":)";
  appendJsonString(out, "a&b");
  EXPECT_EQ(out, R"({"title":"a\u0026b")");
}

}  // namespace
}  // namespace kbpush::base
