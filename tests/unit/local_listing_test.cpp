// Listing a tree while git writes it: the entries as git gives them, and a
// listing without end (trees that point at one another) stopped at a bound
// with git ended, whichever form is asked for.
#include "sources/local/git_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"

namespace kbpush::sources {
namespace {

namespace fs = std::filesystem;

// Gives a test its own scratch path. SetUp only picks the path and clears it; the script a test
// runs through sh() has to create the repository there.
class ListingTest : public ::testing::Test {
 protected:
  // The process id and the test name keep parallel runs apart, and removing the path first clears
  // what an earlier run with the same id may have left.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kbpush-listing-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The directory goes in as $1 (the extra "sh" fills $0), so a script that quotes "$1" works with
  // blanks in the path. A failed ASSERT leaves only this helper, not the calling test.
  void sh(const std::string& script) {
    auto run = base::runProcess({"bash", "-c", script, "sh", dir_.string()});
    ASSERT_TRUE(run && run->succeeded()) << (run ? run->combined() : run.error().message());
  }
  // The arguments become part of the bash text, so their quotes count. The output keeps its final
  // newline, and a failure yields a text no object id can equal.
  std::string git(const std::string& args) {
    auto run = base::runProcess({"bash", "-c", "git -C \"$1\" " + args, "sh", dir_.string()});
    return run && run->succeeded() ? run->out : "<failed>";
  }

  fs::path dir_;
};

TEST_F(ListingTest, EntriesAreReadAsGitListsThem) {
  // The 160000 entry goes straight into the index, so a "commit" entry is listed without a real
  // submodule. The $'...' quoting puts a real newline into a name.
  sh(R"(git init -q "$1" && cd "$1" && printf a > 'a b.txt' && mkdir d && printf b > d/$'new\nline' &&
        git add . && git update-index --add --cacheinfo 160000,1111111111111111111111111111111111111111,sub &&
        git -c user.name=t -c user.email=t@e commit -q -m one)");
  const std::string blob = git("rev-parse HEAD:'a b.txt'");
  for (const ListingForm form : {ListingForm::kFull, ListingForm::kNamesOnly}) {
    auto listing = listTree(Git(dir_.string()), "HEAD", form);
    ASSERT_TRUE(listing) << listing.error().error.message();
    ASSERT_EQ(listing->size(), 3u);
    EXPECT_EQ(listing->path(0), "a b.txt");
    EXPECT_EQ(listing->path(1), "d/new\nline");
    EXPECT_EQ(listing->path(2), "sub");
    // Types and ids are checked for the full form alone, as --name-only makes git print just
    // paths.
    if (form == ListingForm::kFull) {
      EXPECT_EQ(listing->type(0), "blob");
      EXPECT_EQ(listing->type(2), "commit");
      EXPECT_EQ(listing->oid(0) + "\n", blob);
      EXPECT_EQ(listing->oid(2), "1111111111111111111111111111111111111111");
    }
  }
  auto missing = listTree(Git(dir_.string()), "nope", ListingForm::kNamesOnly);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ListingFailure::Kind::kGitFailed);
  EXPECT_THAT(
      missing.error().error.message(),
      ::testing::StartsWith("git ls-tree -r -z --name-only nope failed: exit status 128: "));
}

TEST_F(ListingTest, AListingWithoutEndStopsAtItsBound) {
  sh(std::string("bash '") + KBPUSH_TEST_FIXTURES + "/make_git_bomb.sh' \"$1\" 10 10 8");
  struct Case {
    ListingLimits limits;
    std::string message;
  };
  // In each case one limit is out of reach: 5000 paths come long before 1 GiB of names, and 100000
  // bytes before ten million paths.
  const std::vector<Case> cases = {
      {{.maxPaths = 5000, .maxPathBytes = std::size_t{1} << 30},
       "the tree lists more than 5000 paths, far more than any real repository"},
      {{.maxPaths = 10'000'000, .maxPathBytes = 100'000},
       "the tree's paths take more than 100000 bytes, far more than any real repository"},
  };
  for (const auto& c : cases) {
    for (const ListingForm form : {ListingForm::kFull, ListingForm::kNamesOnly}) {
      SCOPED_TRACE(c.message);
      // Returning at all shows git was ended: its output has no end.
      auto listing = listTree(Git(dir_.string()), "HEAD", form, c.limits);
      ASSERT_FALSE(listing);
      EXPECT_EQ(listing.error().kind, ListingFailure::Kind::kTooLarge);
      EXPECT_EQ(listing.error().error.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace kbpush::sources
