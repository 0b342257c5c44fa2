/*
 * Drives the remote tree walk with in-memory listings instead of a server and checks the order of
 * what it does. The callbacks for listing a directory and processing a file append to one event
 * list, and so does a temporary log sink, so a refused directory shows up between the work done
 * before and after it. Both ways of naming entries and of addressing directories are covered. A
 * separate case generates listings on demand, to take the walk down to its depth limit.
 */
#include "sources/remote_walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fakes/log_capture.h"

namespace kbpush::sources {
namespace {

using fakes::LogCapture;
using ::testing::ElementsAreArray;

// A listing keyed as the walk asks for it: by id, or by path.
using Listings = std::map<std::string, std::vector<RemoteEntry>>;

// Holds the status apart from the events, because a walk can log failures and still succeed.
struct Walked {
  base::Status result;
  // "list <key>", "file <path>" and "log <message>", in the order they came.
  std::vector<std::string> events;
};

// Runs one walk over fixed listings and records it. rootId matters only when directories are keyed
// by id; by path the walk starts at the empty path, so the first listing must be stored under "".
Walked walkOver(const Listings& listings, EntryNames names, DirectoryKeys keys,
                const std::string& rootId) {
  Walked walked;
  // The sink is global and refers to the local walked, so it has to be put back before this
  // function returns.
  const base::LogSink previous = base::setLogSink([&](std::string_view line) {
    walked.events.push_back("log " + LogCapture::messageOf(line));
  });
  const RemoteWalk walk{
      .names = names,
      .keys = keys,
      .list = [&](const std::string& path,
                  const std::string& id) -> base::Result<std::vector<RemoteEntry>> {
        const std::string key = keys == DirectoryKeys::kById ? id : path;
        // Recorded before the lookup, so a listing that fails still leaves its "list" event ahead
        // of the logged failure.
        walked.events.push_back("list " + key);
        const auto it = listings.find(key);
        if (it == listings.end()) {
          return base::failf("no listing for {}", key);
        }
        return it->second;
      },
      .processFile =
          [&](const std::string& path) {
            walked.events.push_back("file " + path);
            // A name ending in ".bad" stands for a file whose processing fails, which lets a table
            // row ask for that failure.
            return path.ends_with(".bad") ? base::Status(base::fail("refused")) : base::Status();
          },
  };
  walked.result = walkRemoteTree(walk, "", rootId);
  base::setLogSink(previous);
  return walked;
}

struct GuardCase {
  const char* name;
  EntryNames names;
  DirectoryKeys keys;
  Listings listings;
  std::vector<std::string> events;
};

// Every guard refuses only the directory it is about: the entries after it
// are still walked, and the walk itself succeeds.
TEST(RemoteWalkTest, GuardsRefuseOnlyTheDirectoryTheyAreAbout) {
  // The events fix the rules of the walk. Only directories above the current one count as a loop,
  // the root included, so the same tree twice side by side is listed twice. By path, a
  // subdirectory must start with its parent's path and a slash and have a name after it: "ab/c" is
  // refused under "a", "a/b/c" is taken although it skips a level. That check is not made for
  // files, hence "file other/f".
  const GuardCase cases[] = {
      {"a tree that contains itself (by id)",
       EntryNames::kInDirectory,
       DirectoryKeys::kById,
       {{"root", {{"a", "tree", "A"}, {"z.txt", "blob", "Z"}}},
        {"A", {{"b", "tree", "B"}, {"again", "tree", "A"}, {"top", "tree", "root"}}},
        {"B", {{"c.txt", "blob", "C"}}}},
       {"list root", "list A", "list B", "file a/b/c.txt",
        "log Failed to traverse directory a/again: tree A is a directory above this one, so it "
        "would contain itself",
        "log Failed to traverse directory a/top: tree root is a directory above this one, so it "
        "would contain itself",
        "file z.txt"}},
      {"a directory named twice side by side is walked twice",
       EntryNames::kInDirectory,
       DirectoryKeys::kById,
       {{"root", {{"a", "tree", "S"}, {"b", "tree", "S"}}}, {"S", {{"f", "blob", "F"}}}},
       {"list root", "list S", "file a/f", "list S", "file b/f"}},
      {"a tree entry without an id",
       EntryNames::kInDirectory,
       DirectoryKeys::kById,
       {{"root", {{"a", "tree", ""}, {"b.txt", "blob", "B"}}}},
       {"list root", "log Failed to traverse directory a: tree entry has no SHA", "file b.txt"}},
      {"an empty name (by id)",
       EntryNames::kInDirectory,
       DirectoryKeys::kById,
       {{"root", {{"d", "tree", "D"}}}, {"D", {{"", "tree", "E"}, {"x", "blob", "X"}}}},
       {"list root", "list D", "log Failed to traverse directory d/: tree entry has an empty path",
        "file d/x"}},
      {"an empty path (by path)",
       EntryNames::kWholePath,
       DirectoryKeys::kByPath,
       {{"", {{"", "tree", ""}, {"x", "blob", ""}}}},
       {"list ", "log Failed to traverse directory : tree entry has an empty path", "file x"}},
      {"a file with an empty name (by id)",
       EntryNames::kInDirectory,
       DirectoryKeys::kById,
       {{"root", {{"d", "tree", "D"}}}, {"D", {{"", "blob", "B"}, {"x", "blob", "X"}}}},
       {"list root", "list D", "log Failed to traverse directory d/: tree entry has an empty path",
        "file d/x"}},
      {"a file with an empty path (by path)",
       EntryNames::kWholePath,
       DirectoryKeys::kByPath,
       {{"", {{"", "blob", ""}, {"x", "blob", ""}}}},
       {"list ", "log Failed to traverse directory : tree entry has an empty path", "file x"}},
      {"entries not below the directory listed (by path)",
       EntryNames::kWholePath,
       DirectoryKeys::kByPath,
       {{"", {{"a", "tree", ""}}},
        {"a",
         {{"a", "tree", ""},
          {"a/", "tree", ""},
          {"ab/c", "tree", ""},
          {"other/f", "blob", ""},
          {"a/b/c", "tree", ""},
          {"a/d", "blob", ""}}},
        {"a/b/c", {}}},
       {"list ", "list a",
        "log Failed to traverse directory a: tree entry \"a\" is not below the directory \"a\" "
        "that lists it",
        "log Failed to traverse directory a/: tree entry \"a/\" is not below the directory \"a\" "
        "that lists it",
        "log Failed to traverse directory ab/c: tree entry \"ab/c\" is not below the directory "
        "\"a\" that lists it",
        "file other/f", "list a/b/c", "file a/d"}},
      {"failures of files and listings, other kinds of entry",
       EntryNames::kInDirectory,
       DirectoryKeys::kById,
       {{"root", {{"x.bad", "blob", "1"}, {"gone", "tree", "G"}, {"sub", "commit", "S"}}}},
       {"list root", "file x.bad", "log Failed to process file x.bad: refused", "list G",
        "log Failed to traverse directory gone: no listing for G",
        "log Unknown item type 'commit' for path: sub"}},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The start must match the key in the row's listings: the id "root", or no id when the empty
    // path is the key.
    const Walked walked =
        walkOver(c.listings, c.names, c.keys, c.keys == DirectoryKeys::kById ? "root" : "");
    // Holds for the rows with failed files and listings too: those are logged and not returned.
    EXPECT_TRUE(walked.result.has_value());
    EXPECT_THAT(walked.events, ElementsAreArray(c.events));
  }
}

TEST(RemoteWalkTest, OnlyTheFirstListingFailsTheWalk) {
  // With no listings at all, the very first request fails. There is nothing left to walk then, so
  // the error is returned to the caller instead of being logged.
  const Walked walked = walkOver({}, EntryNames::kInDirectory, DirectoryKeys::kById, "root");
  ASSERT_FALSE(walked.result.has_value());
  EXPECT_EQ(walked.result.error().message(), "no listing for root");
}

// A chain of directories deeper than the walk goes: the branch is refused
// where it crosses the limit, and what lies beside it is still walked.
TEST(RemoteWalkTest, RefusesABranchNestedDeeperThanTheLimit) {
  // The limit has to hold for both ways of addressing, so the same endless chain is built once by
  // id and once by path.
  for (const auto& [names, keys] : {std::pair{EntryNames::kInDirectory, DirectoryKeys::kById},
                                    std::pair{EntryNames::kWholePath, DirectoryKeys::kByPath}}) {
    // Created anew for each form, so the single message expected below belongs to that form alone.
    LogCapture log;
    std::size_t listed = 0;
    std::size_t deepest = 0;
    std::vector<std::string> files;
    const RemoteWalk walk{
        .names = names,
        .keys = keys,
        .list = [&](const std::string& path,
                    const std::string& id) -> base::Result<std::vector<RemoteEntry>> {
          ++listed;
          // By id, the id is the depth itself. By path it follows from the length: "" gives 0, "d"
          // gives (1 + 1) / 2 = 1 and "d/d" gives (3 + 1) / 2 = 2.
          const std::size_t depth =
              keys == DirectoryKeys::kById ? std::stoul(id) : (path.size() + 1) / 2;
          deepest = std::max(deepest, depth);
          // The child is named as the form demands: the whole path from the root, or just the name
          // within its directory.
          const std::string child =
              names == EntryNames::kWholePath ? (path.empty() ? "d" : path + "/d") : "d";
          // Every listing holds a further directory with a new id, so neither an empty listing nor
          // the loop check ends the descent; only the depth limit can.
          std::vector<RemoteEntry> entries = {{child, "tree", std::to_string(depth + 1)}};
          // Placed after the subdirectory in the root listing, the file is reached only if the
          // walk comes back from the refused branch and goes on.
          if (depth == 0) {
            entries.push_back({"after.txt", "blob", "f"});
          }
          return entries;
        },
        .processFile =
            [&](const std::string& path) {
              files.push_back(path);
              return base::Status();
            },
    };
    ASSERT_TRUE(walkRemoteTree(walk, "", "0").has_value());
    // Depths 0 up to and including the limit are listed, hence one more than the limit. The
    // directory beyond it is refused before it is asked for.
    EXPECT_EQ(listed, kMaxTreeDepth + 1);
    EXPECT_EQ(deepest, kMaxTreeDepth);
    EXPECT_THAT(files, ElementsAreArray({"after.txt"}));
    ASSERT_EQ(log.messages().size(), 1u);
    // Starts with one "d" and adds as many as the limit, which gives the path one level too deep.
    std::string deepPath = "d";
    for (std::size_t i = 1; i <= kMaxTreeDepth; ++i) {
      deepPath += "/d";
    }
    EXPECT_EQ(log.messages()[0], "Failed to traverse directory " + deepPath +
                                     ": directory lies more than 4096 levels deep");
  }
}

}  // namespace
}  // namespace kbpush::sources
