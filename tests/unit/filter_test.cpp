#include "sources/filter.h"

#include <gtest/gtest.h>

namespace kbpush::sources {
namespace {

struct FilterCase {
  const char* path;
  bool skip;
};

TEST(ShouldSkipFile, DecidesByExtensionAndDirectory) {
  const FilterCase cases[] = {
      // Extensions are compared in lower case; only the last element's last dot counts.
      {"logo.PNG", true},
      {"Report.Docx", true},
      {"font.WOFF2", true},
      {"release.tar.gz", true},
      {"libfoo.so.1", false},
      {"tool.bin", true},
      {"a/b/c.o", true},
      {".png", true},
      {"notes.", false},
      {"assets.png/notes.txt", false},
      {"README", false},
      {"Makefile", false},
      {".gitignore", false},
      {"src/main.cpp", false},
      // The dotted capital I lower-cases to a plain i.
      {"favicon.\xC4\xB0"
       "CO",
       true},
      // Directories: whole elements only, case-sensitive, and only when
      // something follows them.
      {"build/app.c", true},
      {"src/build/app.c", true},
      {"a/b/node_modules/c/index.js", true},
      {"bin/run.sh", true},
      {".git/config", true},
      {"x/.idea/workspace.xml", true},
      {"target/x", true},
      {".github/workflows/ci.yml", false},
      {"Build/app.c", false},
      {"Vendor/lib.c", false},
      {"mybuild/app.c", false},
      {"rebuild/x.c", false},
      {"binary/x.c", false},
      {"output/x.txt", false},
      {"about/x.txt", false},
      {"distro/x.txt", false},
      {"src/build", false},
      {"bin", false},
      {".git", false},
      {"sub/.git", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldSkipFile(c.path), c.skip) << c.path;
  }
}

}  // namespace
}  // namespace kbpush::sources
