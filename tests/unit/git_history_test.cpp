// Reading the one history walk that dates every file: which commit each path
// gets, whatever pieces the output arrives in.
#include "sources/local/git_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kbpush::sources {
namespace {

using State = CommitDate::State;
using namespace std::string_literals;

// One commit as "git log --name-only -z --format=%x00%cI" writes it.
std::string commit(const std::string& date, const std::vector<std::string>& names) {
  std::string out = std::string(1, '\0') + date + '\0';
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += (i == 0 ? "\n" : "") + names[i] + '\0';
  }
  return out;
}

struct Expected {
  State state;
  std::string time;  // RFC 3339 when dated
};

void expectDates(const CommitDateIndex& index, const std::vector<Expected>& expected) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("path " + std::to_string(i));
    EXPECT_EQ(index.at(i).state, expected[i].state);
    if (expected[i].state == State::kDated) {
      EXPECT_EQ(base::formatRFC3339(index.at(i).time), expected[i].time);
    }
  }
}

TEST(CommitDateIndex, TheFirstCommitListingAPathOrAnythingBelowItDatesIt) {
  const std::vector<std::string> paths = {
      "a.txt",       // changed twice: the newer commit wins
      "dir/b.txt",   // listed itself
      "docs",        // a file now, a directory when a newer commit changed it
      "\nlead.txt",  // a name that starts with the line break git puts first
      "bad.txt",     // its newest commit has a time that does not parse
      "never.txt",   // in no commit at all
      "2024-01-01T00:00:00Z",
  };
  const std::string stream =
      commit("2024-03-03T03:03:03+03:00", {"dir/b.txt", "docs/old.txt"}) +
      commit("2024-02-02T02:02:02-01:30", {}) +  // an empty commit
      commit("2024-02-01T00:00:00Z", {"\nlead.txt", "a.txt", "2024-01-01T00:00:00Z"}) +
      commit("not a time", {"bad.txt", "docs"}) +
      commit("2024-01-01T00:00:00+01:00", {"a.txt", "bad.txt", "dir/b.txt", "never"});
  const std::vector<Expected> expected = {
      {State::kDated, "2024-02-01T00:00:00Z"},
      {State::kDated, "2024-03-03T03:03:03+03:00"},
      {State::kDated, "2024-03-03T03:03:03+03:00"},
      {State::kDated, "2024-02-01T00:00:00Z"},
      {State::kUnreadable, ""},
      {State::kUndated, ""},
      {State::kDated, "2024-02-01T00:00:00Z"},
  };
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    CommitDateIndex index(paths);
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(index.feed(std::string_view(stream).substr(at, piece)));
    }
    EXPECT_EQ(index.remaining(), 1u);  // only never.txt is left to look for
    ASSERT_TRUE(index.finish());
    expectDates(index, expected);
  }
}

TEST(CommitDateIndex, NothingIsLeftToWaitForOnceEveryPathIsDated) {
  CommitDateIndex index({"a", "b", "a"});
  ASSERT_TRUE(index.feed(commit("2024-01-01T00:00:00Z", {"b"})));
  EXPECT_EQ(index.remaining(), 2u);
  EXPECT_EQ(index.at(0).state, State::kPending);
  ASSERT_TRUE(index.feed(commit("2023-01-01T00:00:00Z", {"a"})));
  EXPECT_EQ(index.remaining(), 0u);
  expectDates(index, {{State::kDated, "2023-01-01T00:00:00Z"},
                      {State::kDated, "2024-01-01T00:00:00Z"},
                      {State::kDated, "2023-01-01T00:00:00Z"}});
}

// Output of another shape must never date a file by a wrong commit: what is
// settled stays, everything else goes back to the per-file lookup.
TEST(CommitDateIndex, OutputOfAnotherShapeLeavesTheRestUnknown) {
  const std::string good = commit("2024-01-01T00:00:00Z", {"a"});
  struct Case {
    std::string name;
    std::string stream;
    bool feeds;
  };
  const std::vector<Case> cases = {
      {"text before the first commit", "gpg: Signature made\n" + good, false},
      {"no line break before the first name",
       std::string(1, '\0') + "2024-01-01T00:00:00Z" + '\0' + "b" + '\0', false},
      {"an empty time", std::string(2, '\0'), false},
      {"cut inside a name", good + std::string(1, '\0') + "2024-02-02T00:00:00Z" + '\0' + "\nb",
       true},
      {"cut after a commit's marker", good + std::string(1, '\0'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommitDateIndex index({"a", "b"});
    EXPECT_EQ(index.feed(c.stream), c.feeds);
    if (c.feeds) {
      EXPECT_FALSE(index.finish());
      expectDates(index, {{State::kDated, "2024-01-01T00:00:00Z"}, {State::kUnknown, ""}});
    } else {
      index.abandon();
      EXPECT_EQ(index.at(1).state, State::kUnknown);
    }
  }
}

// The graph and the merge diffs that date merge-only paths, read from
// output in pieces of every size: a header is told from a name by its
// merge's id, whatever the subject or the names hold.
TEST(MergeDiffIndex, EachDiffIsTiedToItsMergeAndParent) {
  const std::string tip(40, 'a'), side(40, 'b'), base(40, 'c'), root(40, 'd');
  const std::string graphText = tip + " " + base + " " + side + " " + side + "\n" + side + " " +
                                root + "\n" + base + " " + root + "\n" + root + "\n";
  const std::string diffText = tip + " (from " + base + ") Merge x\0x/a b\0x/dir/c\0"s + tip +
                               " (from " + side + ") (from " + base +
                               ")\0x/a b\0"s +                   // twice: both diffs
                               tip + " " + "(from nothing)\0"s;  // no diff at all
  const std::vector<std::string> paths = {"x/a b", "x/dir", "x/dir/c", "y"};
  for (std::size_t piece = 1; piece <= diffText.size(); ++piece) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    CommitGraph graph;
    for (std::size_t at = 0; at < graphText.size(); at += piece) {
      ASSERT_TRUE(graph.feed(std::string_view(graphText).substr(at, piece)));
    }
    ASSERT_TRUE(graph.finish());
    ASSERT_EQ(graph.size(), 4u);
    EXPECT_EQ(graph.id(graph.tip()), tip);
    EXPECT_EQ(graph.parents(graph.tip()).size(), 3u);
    MergeDiffIndex diffs(graph, paths);
    for (std::size_t at = 0; at < diffText.size(); at += piece) {
      ASSERT_TRUE(diffs.feed(std::string_view(diffText).substr(at, piece)));
    }
    ASSERT_TRUE(diffs.finish());
    const std::uint32_t merge = graph.tip();
    const std::vector<std::vector<bool>> touched = {
        {true, true, true, false},    // against base: "x/a b" and below x/dir
        {true, false, false, false},  // against side, named twice
        {true, false, false, false},
    };
    for (std::size_t parent = 0; parent < touched.size(); ++parent) {
      for (std::size_t path = 0; path < paths.size(); ++path) {
        EXPECT_EQ(diffs.touches(merge, parent, path), touched[parent][path])
            << "parent " << parent << ", " << paths[path];
      }
    }
  }
}

// A graph that is not one commit and all its ancestors, or output of another
// shape, leaves the merge-only paths to the per-path lookup.
TEST(CommitGraph, OnlyTheWholeHistoryOfOneCommitIsTaken) {
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  struct Case {
    std::string name;
    std::string text;
    bool feeds;
  };
  const std::vector<Case> cases = {
      {"a parent never listed (a range)", a + " " + b + "\n", true},
      {"two starting points", a + " " + c + "\n" + b + " " + c + "\n" + c + "\n", true},
      {"cut inside a line", a + " " + b + "\n" + b, true},
      {"nothing", "", true},
      {"an abbreviated id", a + " " + b.substr(0, 12) + "\n", false},
      {"a commit listed twice", a + "\n" + a + "\n", false},
      {"text that is no id", "warning: something\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommitGraph graph;
    EXPECT_EQ(graph.feed(c.text), c.feeds);
    EXPECT_FALSE(graph.finish());
  }
}

}  // namespace
}  // namespace kbpush::sources
