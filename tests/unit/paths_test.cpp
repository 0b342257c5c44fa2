#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"

namespace kbpush::base {
namespace {

// The library's lexical normal form is the clean path except where it keeps
// a final "/" (or "//" and "///" whole); the table holds both, so a library
// that changed its answer would show here, not as a wrong repository path.
TEST(CleanAbsolutePathTest, EndsInANameOrIsTheRoot) {
  struct Case {
    std::string input;
    std::string_view cleaned;
    std::string_view lexicallyNormal;
  };
  const std::vector<Case> cases = {
      {"/", "/", "/"},
      {"//", "/", "//"},
      {"///", "/", "///"},
      {"/.", "/", "/"},
      {"/..", "/", "/"},
      {"/../a", "/a", "/a"},
      {"//a//b", "/a/b", "/a/b"},
      {"/a/./b", "/a/b", "/a/b"},
      {"/a/b/../../../c", "/c", "/c"},
      {"/a/.../b", "/a/.../b", "/a/.../b"},
      {"/a\\b/..", "/", "/"},
      {"/a/b/", "/a/b", "/a/b/"},
      {"/a/.", "/a", "/a/"},
      {"/a/b/..", "/a", "/a/"},
      {"/a/b/../", "/a", "/a/"},
      {"/a/..", "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanAbsolutePath(c.input), c.cleaned) << c.input;
    EXPECT_EQ(std::filesystem::path(c.input).lexically_normal().native(), c.lexicallyNormal)
        << c.input;
  }
}

TEST(AbsolutePathTest, JoinsARelativePathToTheCurrentDirectory) {
  const std::string cwd = std::filesystem::current_path().native();
  const std::string parent = std::filesystem::current_path().parent_path().native();
  struct Case {
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", cwd},          {".", cwd}, {"./", cwd}, {"..", parent}, {"sub//dir/", cwd + "/sub/dir"},
      {"/x/../y/", "/y"},
  };
  for (const auto& c : cases) {
    auto got = absolutePath(c.input);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.input;
  }
}

}  // namespace
}  // namespace kbpush::base
