// The batched reading of a working copy (one cat-file for the bytes, one
// history walk for the dates) held to the per-file commands it replaces: on
// the same repository both must send the same documents and log the same
// lines, in the same order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "e2e/e2e_support.h"
#include "fakes/fake_knowledge_api.h"
#include "fakes/log_capture.h"
#include "sources/bucket_clearance.h"
#include "sources/local/git_batch.h"
#include "sources/local/git_history.h"
#include "sources/local/local.h"
#include "sources/local/revision_names.h"

namespace kbpush::e2e {
namespace {

namespace fs = std::filesystem;
using sources::GitReading;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  std::string error;  // of the constructor or of Run
  std::vector<std::string> messages;
  std::vector<std::string> bodies;

  // The lastUpdateTime of the document titled so, or "" when none was sent.
  std::string dateOf(const std::string& title) const {
    for (const auto& body : bodies) {
      auto json = nlohmann::json::parse(body);
      if (json["title"] == title) {
        return json["lastUpdateTime"];
      }
    }
    return "";
  }
};

// A file that no commit dates takes the time of the run, which two runs
// cannot share; it is compared as this mark.
std::string markRunTime(const std::string& body, std::time_t from, std::time_t to) {
  auto json = nlohmann::ordered_json::parse(body);
  auto time = base::parseRFC3339(json["lastUpdateTime"].get<std::string>());
  if (time && time->unixSeconds >= from && time->unixSeconds <= to) {
    json["lastUpdateTime"] = "<time of the run>";
  }
  return json.dump();
}

Outcome upload(const fs::path& path, GitReading reading, const std::string& branch) {
  fakes::FakeKnowledgeAPI api;
  EXPECT_TRUE(api.ok());
  sources::Config config;
  config.Platform = "local";
  config.VelmoraToken = "tok";
  config.KnowledgeAPIBaseURL = api.baseURL();
  config.RepositoryPath = path.string();
  config.Branch = branch;
  sources::BucketClearance clearance;
  Outcome outcome;
  fakes::LogCapture log;
  auto uploader = sources::NewLocalUploader(config, clearance, reading);
  if (!uploader) {
    outcome.error = uploader.error().message();
    return outcome;
  }
  if (auto ran = (*uploader)->Run(); !ran) {
    outcome.error = ran.error().message();
  }
  outcome.messages = log.messages();
  for (const auto& request : api.requests("POST /api/v2/documents")) {
    outcome.bodies.push_back(request.body);
  }
  return outcome;
}

// Runs both forms and expects them to agree; gives the batched outcome.
Outcome expectSameUpload(const fs::path& path, const std::string& branch = "") {
  SCOPED_TRACE("ref \"" + branch + "\" of " + path.string());
  const std::time_t from = std::time(nullptr);
  Outcome perFile = upload(path, GitReading::kPerFile, branch);
  Outcome batched = upload(path, GitReading::kBatched, branch);
  const std::time_t to = std::time(nullptr);
  for (Outcome* outcome : {&perFile, &batched}) {
    for (auto& body : outcome->bodies) {
      body = markRunTime(body, from, to);
    }
  }
  EXPECT_EQ(batched.error, perFile.error);
  EXPECT_EQ(batched.messages, perFile.messages);
  EXPECT_EQ(batched.bodies.size(), perFile.bodies.size());
  for (std::size_t i = 0; i < std::min(batched.bodies.size(), perFile.bodies.size()); ++i) {
    EXPECT_EQ(batched.bodies[i], perFile.bodies[i]);
  }
  return batched;
}

// git with both dates fixed, for the merges GitRepo::commit does not make.
void gitAt(GitRepo& repo, const std::string& date, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", repo.dir().string()});
  base::ProcessOptions options{.extraEnv = {{"GIT_COMMITTER_DATE", date},
                                            {"GIT_AUTHOR_DATE", date},
                                            {"GIT_MERGE_AUTOEDIT", "no"}}};
  auto out = base::runProcess(args, options);
  ASSERT_TRUE(out && out->succeeded()) << (out ? out->combined() : out.error().message());
}

std::string describe(const sources::CommitDate& date) {
  switch (date.state) {
    case sources::CommitDate::State::kDated:
      return base::formatRFC3339(date.time);
    case sources::CommitDate::State::kUndated:
      return "undated";
    case sources::CommitDate::State::kUnreadable:
      return "unreadable";
    case sources::CommitDate::State::kNoDate:
      return "no date";
    case sources::CommitDate::State::kUnknown:
      return "unknown";
    case sources::CommitDate::State::kPending:
      break;
  }
  return "pending";
}

// Files by path, as one commit's whole tree.
using Files = std::map<std::string, std::string>;

// A commit of exactly these files and these parents, made with plumbing so
// a merge's tree is whatever the case needs: one side kept, both, neither.
std::string commitFiles(GitRepo& repo, const Files& files, const std::vector<std::string>& parents,
                        const std::string& date) {
  const fs::path index = repo.dir() / ".git" / "fixture-index";
  fs::remove(index);
  const base::ProcessOptions env{.extraEnv = {{"GIT_INDEX_FILE", index.string()},
                                              {"GIT_COMMITTER_DATE", date},
                                              {"GIT_AUTHOR_DATE", date}}};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", repo.dir().string()});
    auto out = base::runProcess(args, env);
    EXPECT_TRUE(out && out->succeeded()) << (out ? out->combined() : out.error().message());
    return out ? std::string(base::trimSpace(out->out)) : std::string();
  };
  run({"read-tree", "--empty"});
  const fs::path blob = repo.dir() / ".git" / "fixture-blob";
  for (const auto& [path, content] : files) {
    std::ofstream(blob, std::ios::binary) << content;
    run({"update-index", "--add", "--cacheinfo",
         "100644," + run({"hash-object", "-w", blob.string()}) + "," + path});
  }
  std::vector<std::string> args = {"commit-tree", run({"write-tree"}), "-m", "at " + date};
  for (const auto& parent : parents) {
    args.insert(args.end(), {"-p", parent});
  }
  return run(args);
}

// The files of `from` under a prefix, as a subtree merge brings them in.
Files under(const std::string& prefix, const Files& from) {
  Files files;
  for (const auto& [path, content] : from) {
    files[prefix + path] = content;
  }
  return files;
}

Files merged(Files files, const Files& more) {
  for (const auto& [path, content] : more) {
    files[path] = content;
  }
  return files;
}

// Every path of the tree that no commit with fewer than two parents lists
// must get from the batched pass exactly the date that the per-path
// "git log -1 --format=%cI <ref> -- <path>" prints; the others the pass is
// never asked about. Gives the batched dates by path.
std::map<std::string, std::string> expectMergeOnlyDatesAgree(const fs::path& dir,
                                                             const std::string& ref = "HEAD") {
  SCOPED_TRACE("merge-only dates of " + dir.string());
  auto git = base::findProgram("git", base::programSearchPath());
  EXPECT_TRUE(git);
  auto output = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {*git, "-C", dir.string()});
    auto out = base::runProcess(args, {.extraEnv = {{"GIT_LITERAL_PATHSPECS", "1"}}});
    EXPECT_TRUE(out && out->succeeded());
    return out ? out->out : std::string();
  };
  auto split = [](std::string_view rest) {
    std::vector<std::string> pieces;
    while (!rest.empty()) {
      const auto end = rest.find('\0');
      if (end != 0) {
        pieces.emplace_back(rest.substr(0, end));
      }
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return pieces;
  };
  std::vector<std::string> listed;
  for (std::string name : split(output(
           {"log", "--no-merges", "--no-renames", "--name-only", "-z", "--format=", ref, "--"}))) {
    listed.push_back(name.starts_with('\n') ? name.substr(1) : name);
  }
  std::vector<std::string> mergeOnly;
  for (const std::string& path : split(output({"ls-tree", "-r", "-z", "--name-only", ref}))) {
    if (std::none_of(listed.begin(), listed.end(), [&](const std::string& name) {
          return name == path || name.starts_with(path + "/");
        })) {
      mergeOnly.push_back(path);
    }
  }
  const std::vector<sources::CommitDate> dates = sources::dateMergeOnlyPaths(
      sources::Git(dir.string()), ref, mergeOnly, [](base::PipeProcess*) { return true; });
  EXPECT_EQ(dates.size(), mergeOnly.size());
  std::map<std::string, std::string> batched;
  for (std::size_t i = 0; i < std::min(dates.size(), mergeOnly.size()); ++i) {
    const std::string printed(
        base::trimSpace(output({"log", "-1", "--format=%cI", ref, "--", mergeOnly[i]})));
    const auto parsed = base::parseRFC3339(printed);
    const std::string expected =
        parsed ? base::formatRFC3339(*parsed) : (printed.empty() ? "no date" : "unreadable");
    batched[mergeOnly[i]] =
        dates[i].state == sources::CommitDate::State::kNoDate ? "no date" : describe(dates[i]);
    if (dates[i].state != sources::CommitDate::State::kUndated) {
      EXPECT_EQ(batched[mergeOnly[i]], expected) << mergeOnly[i];
    }
  }
  return batched;
}

// The walk shared out over several git processes dates every path of the
// tree as one walk does, however many stretches it is cut into, and also
// when the newest stretch alone dates everything asked for.
void expectSplitWalksAgree(const fs::path& dir) {
  SCOPED_TRACE("split walks of " + dir.string());
  auto git = base::findProgram("git", base::programSearchPath());
  ASSERT_TRUE(git);
  auto listing =
      base::runProcess({*git, "-C", dir.string(), "ls-tree", "-r", "-z", "--name-only", "HEAD"});
  ASSERT_TRUE(listing && listing->succeeded());
  std::vector<std::string> paths;
  for (std::string_view rest = listing->out; !rest.empty();) {
    const auto end = rest.find('\0');
    paths.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  for (const std::vector<std::string>& asked : {paths, std::vector<std::string>{paths.back()}}) {
    sources::HistoryPass whole(sources::Git(dir.string()), "HEAD", asked,
                               {.parts = 1, .earlyFirstParts = 0});
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      expected.push_back(describe(whole.dateOf(i)));
    }
    for (const std::size_t parts : {2, 3, 7}) {
      sources::HistoryPass split(sources::Git(dir.string()), "HEAD", asked,
                                 {.parts = parts, .minCommits = 1});
      for (std::size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(describe(split.dateOf(i)), expected[i]) << asked[i] << " in " << parts;
      }
    }
    // The merge pass started as early as it can, asked about every path
    // that a stretch may still date, gives the same dates.
    for (const std::size_t parts : {1, 3}) {
      sources::HistoryPass early(sources::Git(dir.string()), "HEAD", asked,
                                 {.parts = parts,
                                  .minCommits = 1,
                                  .earlyFirstParts = std::numeric_limits<std::size_t>::max()});
      for (std::size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(describe(early.dateOf(i)), expected[i]) << asked[i] << " early in " << parts;
      }
    }
  }
}

// The children of this process whose command line holds `words`.
std::vector<pid_t> childrenRunning(std::string_view words) {
  std::vector<pid_t> found;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid = 0; children >> pid;) {
      std::ifstream cmdline(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
      const std::string line((std::istreambuf_iterator<char>(cmdline)), {});
      if (line.find(words) != std::string::npos) {
        found.push_back(pid);
      }
    }
  }
  return found;
}

class LocalBatchedTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

TEST_F(LocalBatchedTest, AHistoryOfRenamesMergesAndDeletionsDatesEveryFileAlike) {
  GitRepo repo(tmp.path() / "history");
  for (const char* name : {"untouched.txt", "old-name.txt", "gone.txt", "docs/a.txt", "ours.txt",
                           "evil.txt", "side.txt", "a[1].txt", "*.md", ":notes", "line\nbreak.txt",
                           "a..b.txt", "x^-y.txt", "plain.txt"}) {
    repo.write(name, std::string("first ") + name);
  }
  repo.write("empty.txt", "");
  repo.write("logo.png", "skipped");
  ASSERT_EQ(::symlink("untouched.txt", (repo.dir() / "link").c_str()), 0);
  repo.commit("root", "2024-01-01T00:00:00+01:00");
  const std::string root = repo.git({"rev-parse", "HEAD"}).substr(0, 40);
  repo.git({"tag", "-a", "-m", "one", "v1"});

  repo.git({"mv", "old-name.txt", "new-name.txt"});
  repo.commit("rename", "2024-02-01T00:00:00Z");
  repo.git({"rm", "-q", "gone.txt"});
  repo.commit("delete", "2024-02-15T00:00:00Z");
  repo.write("gone.txt", "back");
  repo.commit("re-add", "2024-03-01T00:00:00-05:00");
  // As patterns these names would match the newer files and take their date.
  repo.write("a1.txt", "plain");
  repo.write("x.md", "markdown");
  repo.commit("pattern bait", "2024-03-05T00:00:00Z");

  // A side branch whose change is newer than anything on main at the merge.
  repo.git({"checkout", "-q", "-b", "side"});
  repo.write("side.txt", "side change");
  repo.commit("side", "2024-06-01T00:00:00+02:00");
  // A change that the merge throws away, and one to a directory that main
  // turns into a file.
  repo.git({"checkout", "-q", "-b", "discarded", "main"});
  repo.write("ours.txt", "discarded change");
  repo.write("docs/a.txt", "changed below docs");
  repo.commit("discarded", "2024-06-02T00:00:00Z");
  repo.git({"checkout", "-q", "main"});
  repo.write("other.txt", "main goes on");
  repo.commit("main", "2024-05-01T00:00:00Z");
  repo.git({"rm", "-q", "-r", "docs"});
  repo.write("docs", "now a file");
  repo.commit("docs becomes a file", "2024-05-02T00:00:00Z");
  gitAt(repo, "2024-07-01T00:00:00Z", {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  gitAt(repo, "2024-07-02T00:00:00Z",
        {"merge", "-q", "-s", "ours", "-m", "keep ours", "discarded"});
  // An evil merge: it changes a file against both of its parents.
  repo.git({"checkout", "-q", "-b", "evil", "main~2"});
  repo.write("evil-side.txt", "x");
  repo.commit("evil side", "2024-07-03T00:00:00Z");
  repo.git({"checkout", "-q", "main"});
  gitAt(repo, "2024-07-04T00:00:00Z", {"merge", "-q", "--no-commit", "evil"});
  repo.write("evil.txt", "changed in the merge");
  repo.git({"add", "evil.txt"});
  gitAt(repo, "2024-07-04T00:00:00Z", {"commit", "-q", "-m", "evil merge"});

  // Submodule entries: one whose commit is not here, one whose commit is.
  repo.git({"update-index", "--add", "--cacheinfo",
            "160000,1234567890123456789012345678901234567890,sub-missing"});
  repo.git({"update-index", "--add", "--cacheinfo", "160000," + root + ",sub-present"});
  gitAt(repo, "2024-08-01T00:00:00Z", {"commit", "-q", "-m", "submodules"});
  // Left untracked: "git show HEAD:plain.txt" finds it ambiguous.
  std::ofstream(repo.dir() / "HEAD:plain.txt") << "untracked";

  const Outcome outcome = expectSameUpload(repo.dir());
  expectSplitWalksAgree(repo.dir());
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.dateOf("untouched.txt"), "2024-01-01T00:00:00+01:00");
  EXPECT_EQ(outcome.dateOf("new-name.txt"), "2024-02-01T00:00:00Z");
  EXPECT_EQ(outcome.dateOf("gone.txt"), "2024-03-01T00:00:00-05:00");
  EXPECT_EQ(outcome.dateOf("a[1].txt"), "2024-01-01T00:00:00+01:00");
  EXPECT_EQ(outcome.dateOf("*.md"), "2024-01-01T00:00:00+01:00");
  EXPECT_EQ(outcome.dateOf("side.txt"), "2024-06-01T00:00:00+02:00");
  EXPECT_EQ(outcome.dateOf("ours.txt"), "2024-06-02T00:00:00Z");
  // Changed below it on a branch after it became a file here.
  EXPECT_EQ(outcome.dateOf("docs"), "2024-06-02T00:00:00Z");
  EXPECT_EQ(outcome.dateOf("evil.txt"), "2024-01-01T00:00:00+01:00");
  EXPECT_EQ(outcome.dateOf("a..b.txt"), "2024-01-01T00:00:00+01:00");
  EXPECT_NE(outcome.dateOf("sub-present"), "");
  for (const char* failed : {"x^-y.txt", "plain.txt", "sub-missing"}) {
    EXPECT_THAT(outcome.messages,
                Contains(StartsWith(std::string("Failed to process file ") + failed +
                                    ": failed to get file content for " + failed + ": git show")));
  }

  // A ref that git would split elsewhere, one it cannot walk, and braces.
  for (const char* ref : {"main:", "v1^{tree}", "v1^{commit}"}) {
    expectSameUpload(repo.dir(), ref);
  }

  // A shallow clone ends its history at a commit without parents.
  const fs::path shallow = tmp.path() / "shallow";
  repo.git({"clone", "-q", "--depth", "3", "file://" + repo.dir().string(), shallow.string()});
  const Outcome clone = expectSameUpload(shallow);
  expectSplitWalksAgree(shallow);
  EXPECT_EQ(clone.error, "") << ::testing::PrintToString(clone.messages);
  // Both commits at the cut stand without parents; the newer one dates all.
  EXPECT_EQ(clone.dateOf("new-name.txt"), "2024-07-03T00:00:00Z")
      << ::testing::PrintToString(clone.messages);
}

// Names that git show tries as ranges or as a commit's parents before it
// looks them up as paths. Where a piece git splits off resolves, the
// per-file command shows something else (a range, parents, a refusal) and
// the batched form must run it too; everywhere else it reads the blob.
TEST_F(LocalBatchedTest, NamesThatLookLikeRevisionsAreReadAsGitShowReadsThem) {
  GitRepo repo(tmp.path() / "revisions");
  // true: git show reads "HEAD:<name>" as the file's blob.
  const std::vector<std::pair<std::string, bool>> names = {
      {"diff_initial..side", true},  // no file diff_initial
      {"init..side", false},         // init and side both resolve: a range
      {"init..nowhere", true},       // no ref nowhere
      {"init..", false},             // an empty side is HEAD
      {"init...side", false},        // a symmetric range
      {"..lead", true},              // the tree resolves, no ref lead
      {"..side", false},
      {"dir..side", false},  // a directory resolves too
      {"init^@", true},      // a blob has no parents
      {"gone^@", true},
      {"init^!", true},
      {"init^-", true},
      {"init^-2", true},
      {"init^-0", false},  // git refuses it as a revision
      {"init^-y", false},
      {"a^@b", true},                 // the mark counts only at the end
      {"init..nowhere..side", true},  // split at the first "..": no ref "nowhere..side"
      {"init^!^@", true},             // no file "init^!"; the first "^!" is not at the end
      {"sub-present^@", false},
      {"sub-present^!", false},
      {"sub-missing^@", false},
      {"sub-missing..side", false},
      {"line\n..side", false},  // not one line for cat-file: the command decides
  };
  repo.write("init", "a file that resolves");
  repo.write("dir/inside.txt", "a directory that resolves");
  for (const auto& [name, blob] : names) {
    repo.write(name, "bytes of " + name);
  }
  repo.commit("root", "2024-01-01T00:00:00Z");
  const std::string root = repo.git({"rev-parse", "HEAD"}).substr(0, 40);
  repo.git({"branch", "side"});
  repo.git({"update-index", "--add", "--cacheinfo",
            "160000,1234567890123456789012345678901234567890,sub-missing"});
  repo.git({"update-index", "--add", "--cacheinfo", "160000," + root + ",sub-present"});
  repo.write("init", "changed");
  repo.commit("second", "2024-02-01T00:00:00Z");

  auto git = base::findProgram("git", base::programSearchPath());
  ASSERT_TRUE(git);
  std::vector<std::string> paths;
  for (const auto& [name, blob] : names) {
    paths.push_back(name);
  }
  const std::vector<bool> blobs = sources::showsTheBlob(
      sources::Git(repo.dir().string()), "HEAD", paths,
      [](std::string_view path) { return path == "sub-missing" || path == "sub-present"; });
  ASSERT_EQ(blobs.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(blobs[i], names[i].second) << names[i].first;
    if (blobs[i]) {
      auto shown = base::runProcess({*git, "-C", repo.dir().string(), "show", "HEAD:" + paths[i]});
      ASSERT_TRUE(shown);
      EXPECT_EQ(shown->out, "bytes of " + paths[i]) << paths[i];
    }
  }
  expectSameUpload(repo.dir());
  // Where git cannot be asked, every such file goes the way of the command.
  EXPECT_EQ(sources::showsTheBlob(sources::Git((tmp.path() / "nowhere").string()), "HEAD", {"a..b"},
                                  [](std::string_view) { return false; }),
            std::vector<bool>{false});
}

// main.c committed in repo, then a library of lib.c and dir/util.c with a
// history of its own brought in under the prefix by a subtree merge.
void mergeLibraryAsSubtree(GitRepo& repo, const fs::path& at, const std::string& prefix) {
  GitRepo library(at);
  library.write("lib.c", "int lib;");
  library.write("dir/util.c", "int util;");
  library.commit("library", "2023-05-05T05:05:05Z");
  repo.write("main.c", "int main;");
  repo.commit("app", "2024-01-01T00:00:00Z");
  repo.git({"fetch", "-q", library.dir().string(), "main"});
  gitAt(repo, "2024-02-02T02:02:02+02:00",
        {"merge", "-q", "-s", "ours", "--no-commit", "--allow-unrelated-histories", "FETCH_HEAD"});
  repo.git({"read-tree", "--prefix=" + prefix, "-u", "FETCH_HEAD"});
  gitAt(repo, "2024-02-02T02:02:02+02:00", {"commit", "-q", "-m", "subtree merge"});
}

// A subtree merge brings files whose only commit is the merge itself.
// --follow shows no merges, so both forms take the newest commit that
// touched the file, merges included, and never the time of the run.
TEST_F(LocalBatchedTest, FilesOnlyAMergeBroughtInTakeTheMergesDate) {
  GitRepo repo(tmp.path() / "app");
  mergeLibraryAsSubtree(repo, tmp.path() / "library", "lib/ext/");

  const Outcome outcome = expectSameUpload(repo.dir());
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.bodies.size(), 3u) << ::testing::PrintToString(outcome.messages);
  EXPECT_EQ(outcome.dateOf("main.c"), "2024-01-01T00:00:00Z");
  EXPECT_EQ(outcome.dateOf("lib.c"), "2024-02-02T02:02:02+02:00");
  EXPECT_EQ(outcome.dateOf("util.c"), "2024-02-02T02:02:02+02:00");
}

// The merge pass may start before the walk has told which paths it leaves
// undated, and then be asked about paths the walk dates after all: only the
// walk's date counts for those, also once the merge pass has answered.
TEST_F(LocalBatchedTest, TheMergePassStartedEarlyLeavesTheWalksDatesAlone) {
  GitRepo repo(tmp.path() / "app");
  mergeLibraryAsSubtree(repo, tmp.path() / "library", "a/ext/");
  // Most of what no root holds is dated at once, which lets the merge pass
  // take a/ext/ before the walk has ended.
  for (const char* name : {"x.txt", "y.txt", "z.txt"}) {
    repo.write(name, "no root holds it");
  }
  repo.commit("later", "2024-03-03T03:03:03Z");

  // In the tree's order: the merge-only files first, so that z.txt is asked
  // for once the merge pass has answered.
  const std::vector<std::string> paths = {
      "a/ext/dir/util.c", "a/ext/lib.c", "main.c", "x.txt", "y.txt", "z.txt"};
  const std::vector<std::string> expected = {
      "2024-02-02T02:02:02+02:00", "2024-02-02T02:02:02+02:00", "2024-01-01T00:00:00Z",
      "2024-03-03T03:03:03Z",      "2024-03-03T03:03:03Z",      "2024-03-03T03:03:03Z"};
  for (const std::size_t early :
       {std::size_t{0}, std::size_t{16}, std::numeric_limits<std::size_t>::max()}) {
    sources::HistoryPass pass(sources::Git(repo.dir().string()), "HEAD", paths,
                              {.parts = 1, .earlyFirstParts = early});
    for (std::size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(describe(pass.dateOf(i)), expected[i]) << paths[i] << " starting at " << early;
    }
  }
  expectSameUpload(repo.dir());
}

// Files that merges alone brought in, held to the per-path lookup on a
// history with every kind of merge that git simplifies differently: a
// subtree merge and its update, the same files brought in by both sides,
// merges that keep one side or the other, an octopus that takes each file
// from another parent and changes one itself, merges dated before their
// parents, and a file deleted and brought back by merges.
TEST_F(LocalBatchedTest, MergeOnlyFilesAreDatedAsThePerPathLookupDatesThem) {
  GitRepo repo(tmp.path() / "merges");
  const Files lib1 = {{"lib.c", "l1"}, {"util.c", "u1"}, {"dir/deep.c", "d1"}, {"sp ace.c", "s1"}};
  const Files lib2 = merged(lib1, {{"lib.c", "l2"}});
  const Files lib3 = merged(lib2, {{"util.c", "u2"}});
  const Files lib4 = merged(lib3, {{"dir/deep.c", "d2"}});
  // A first part that starts like a commit id and a blank stays per path.
  const std::string odd = "0123456789abcdef0123456789abcdef01234567 x/";

  const std::string l1 = commitFiles(repo, lib1, {}, "2023-06-01T00:00:00Z");
  const std::string l2 = commitFiles(repo, lib2, {l1}, "2023-07-01T00:00:00Z");
  const std::string l3 = commitFiles(repo, lib3, {l2}, "2023-08-01T00:00:00Z");
  const std::string l4 = commitFiles(repo, lib4, {l3}, "2023-09-01T00:00:00Z");

  Files app = {{"main.c", "m1"}, {"doc.txt", "doc"}};
  const std::string root = commitFiles(repo, app, {}, "2024-01-01T00:00:00+01:00");
  app["main.c"] = "m2";
  const std::string a1 = commitFiles(repo, app, {root}, "2024-01-02T00:00:00Z");
  Files m1Files = merged(merged(app, under("ext/", lib1)), under(odd, lib1));
  const std::string m1 = commitFiles(repo, m1Files, {a1, l1}, "2024-02-01T00:00:00+02:00");
  const Files m2Files = merged(m1Files, under("ext/", lib2));
  const std::string m2 = commitFiles(repo, m2Files, {m1, l1}, "2024-03-01T00:00:00Z");
  // Brought in twice, alike: the merge of both follows its first parent.
  const Files twice = merged(m2Files, under("twice/", lib1));
  const std::string b1 = commitFiles(repo, twice, {m2, l1}, "2024-03-10T00:00:00Z");
  const std::string b2 = commitFiles(repo, twice, {m2, l1}, "2024-03-20T00:00:00Z");
  const std::string m3 = commitFiles(repo, twice, {b1, b2}, "2024-04-01T00:00:00Z");
  // A newer util.c that a merge keeping its first side throws away, then a
  // merge that keeps its second side whole.
  const std::string x1 =
      commitFiles(repo, merged(twice, under("ext/", lib3)), {m3, l3}, "2024-04-10T00:00:00Z");
  const std::string k1 = commitFiles(repo, twice, {m3, x1}, "2024-05-01T00:00:00Z");
  // Dated before the merges below it that also changed deep.c: git shows
  // the first commit of the chain, not the newest one it passed.
  const Files theirs = merged(twice, {{"ext/dir/deep.c", "d2"}});
  const std::string x2 = commitFiles(repo, theirs, {m3, l4}, "2019-04-20T00:00:00-07:00");
  const std::string k2 = commitFiles(repo, theirs, {k1, x2}, "2024-05-02T00:00:00Z");
  // An octopus: octa/ from its second parent, octb/ from its third (dated
  // years before its own parent), and ext/lib.c changed by the octopus.
  const Files oaFiles = merged(theirs, under("octa/", lib1));
  const std::string oa = commitFiles(repo, oaFiles, {k2, l1}, "2024-06-01T00:00:00Z");
  const Files obFiles = merged(theirs, under("octb/", lib2));
  const std::string ob = commitFiles(repo, obFiles, {k2, l2}, "2020-01-01T00:00:00Z");
  const Files ocFiles = merged(theirs, {{"main.c", "m3"}});
  const std::string oc = commitFiles(repo, ocFiles, {k2}, "2024-06-03T00:00:00Z");
  Files octopus = merged(merged(ocFiles, oaFiles), obFiles);
  octopus["main.c"] = "m3";
  octopus["ext/lib.c"] = "changed by the octopus";
  const std::string o = commitFiles(repo, octopus, {oc, oa, ob}, "2024-06-10T00:00:00Z");
  // Deleted by one merge and brought back, unchanged, by another.
  Files gone = octopus;
  gone.erase("twice/util.c");
  const std::string d1 = commitFiles(repo, gone, {o, ob}, "2024-07-01T00:00:00Z");
  const std::string d2 = commitFiles(repo, octopus, {d1, l1}, "2024-07-05T00:00:00Z");
  octopus["main.c"] = "m4";
  const std::string tip = commitFiles(repo, octopus, {d2}, "2024-08-01T00:00:00Z");
  repo.git({"update-ref", "refs/heads/main", tip});
  repo.git({"tag", "before-octopus", k2});

  const auto dates = expectMergeOnlyDatesAgree(repo.dir());
  EXPECT_EQ(dates.size(), 20u);  // every file but main.c and doc.txt
  const std::map<std::string, std::string> expected = {
      {"ext/util.c", "2024-02-01T00:00:00+02:00"},  // the newer one was thrown away
      {"ext/lib.c", "2024-06-10T00:00:00Z"},       {"ext/dir/deep.c", "2019-04-20T00:00:00-07:00"},
      {"twice/lib.c", "2024-03-10T00:00:00Z"},  // not the newer second side
      {"octa/lib.c", "2024-06-01T00:00:00Z"},      {"octb/sp ace.c", "2020-01-01T00:00:00Z"},
      {"twice/util.c", "2024-07-05T00:00:00Z"},    {odd + "lib.c", "undated"},
  };
  for (const auto& [path, date] : expected) {
    EXPECT_EQ(dates.at(path), date) << path;
  }
  expectMergeOnlyDatesAgree(repo.dir(), "before-octopus");
  expectMergeOnlyDatesAgree(repo.dir(), "main~1");

  expectSameUpload(repo.dir());
  // With log.follow the per-path lookup follows renames and shows no merge.
  repo.git({"config", "log.follow", "true"});
  expectSameUpload(repo.dir());
  expectSameUpload(repo.dir(), "before-octopus");
}

TEST_F(LocalBatchedTest, TheBlobReaderStaysInStepPastWhatItCannotGive) {
  GitRepo repo(tmp.path() / "blobs");
  std::string large(3 * 1024 * 1024, 'L');
  large[17] = '\n';
  repo.write("large.bin", large);
  repo.write("binary.bin", std::string("a\0b\nc\r\n", 7));
  repo.write("empty", "");
  repo.commit("blobs", "2024-01-01T00:00:00Z");
  auto oid = [&](const std::string& name) { return repo.git({"rev-parse", name}).substr(0, 40); };
  auto git = base::findProgram("git", base::programSearchPath());
  ASSERT_TRUE(git);

  struct Read {
    std::string oid;
    std::optional<std::string> content;
  };
  const std::vector<Read> reads = {
      {oid("HEAD:binary.bin"), std::string("a\0b\nc\r\n", 7)},
      {"1234567890123456789012345678901234567890", std::nullopt},  // missing
      {oid("HEAD^{tree}"), std::nullopt},                          // not a blob
      {oid("HEAD:empty"), ""},
      {"HEAD:empty", std::nullopt},  // only ids are asked for
      {oid("HEAD:large.bin"), large},
      {oid("HEAD"), std::nullopt},
      {oid("HEAD:binary.bin"), std::string("a\0b\nc\r\n", 7)},
  };
  // Asked one at a time, and with the ids known ahead and requested early.
  std::vector<std::string> planned;
  for (const auto& read : reads) {
    if (read.oid.find(':') == std::string::npos) {
      planned.push_back(read.oid);
    }
  }
  for (auto plan : {std::vector<std::string>{}, planned}) {
    sources::GitBlobReader reader(sources::Git(repo.dir().string()), plan);
    for (const auto& read : reads) {
      SCOPED_TRACE(read.oid + (plan.empty() ? " asked alone" : " planned"));
      EXPECT_TRUE(reader.read(read.oid) == read.content);
    }
  }
  // An id out of the plan cannot overtake the answers already on their way.
  sources::GitBlobReader ahead(sources::Git(repo.dir().string()),
                               {oid("HEAD:empty"), oid("HEAD:large.bin")});
  EXPECT_EQ(ahead.read(oid("HEAD:empty")), "");
  EXPECT_EQ(ahead.read(oid("HEAD:binary.bin")), std::nullopt);
  EXPECT_TRUE(ahead.read(oid("HEAD:large.bin")) == large);
  EXPECT_EQ(ahead.read(oid("HEAD:binary.bin")), std::string("a\0b\nc\r\n", 7));

  // Where git cannot answer at all, every read says so and nothing hangs.
  sources::GitBlobReader nowhere(sources::Git((tmp.path() / "no-such-dir").string()));
  EXPECT_EQ(nowhere.read(oid("HEAD:empty")), std::nullopt);
  EXPECT_EQ(nowhere.read(oid("HEAD:empty")), std::nullopt);
}

// A blob larger than what is sent from memory comes as a stream of its
// bytes; whatever of it is left unread is passed over, so the reader stays
// in step, and a walk sends it as the same document as the command does.
TEST_F(LocalBatchedTest, ALargeBlobIsStreamedAndTheReaderStaysInStep) {
  GitRepo repo(tmp.path() / "large");
  std::string large;
  for (std::size_t i = 0; i < 9 * 1024 * 1024 + 5; ++i) {
    large.push_back(static_cast<char>((i * 7919) % 251));
  }
  repo.write("a.txt", "before");
  repo.write("b.log", large);
  repo.write("c.txt", "after");
  repo.commit("large", "2024-01-01T00:00:00Z");
  auto oid = [&](const std::string& name) { return repo.git({"rev-parse", name}).substr(0, 40); };
  auto git = base::findProgram("git", base::programSearchPath());
  ASSERT_TRUE(git);

  const std::vector<std::string> planned = {oid("HEAD:a.txt"), oid("HEAD:b.log"), oid("HEAD:c.txt"),
                                            oid("HEAD:b.log")};
  sources::GitBlobReader reader(sources::Git(repo.dir().string()), planned);
  constexpr std::size_t kWhole = 1024 * 1024;
  auto whole = reader.readOrStream(planned[0], kWhole);
  ASSERT_TRUE(whole && std::holds_alternative<std::string>(*whole));
  EXPECT_EQ(std::get<std::string>(*whole), "before");
  for (const std::size_t upTo : {std::size_t{100000}, large.size()}) {
    {
      auto blob = reader.readOrStream(planned[1], kWhole);
      ASSERT_TRUE(blob && std::holds_alternative<sources::GitBlobStream>(*blob));
      auto& stream = std::get<sources::GitBlobStream>(*blob);
      EXPECT_EQ(stream.size(), large.size());
      std::string got;
      char buffer[7777];
      while (got.size() < upTo) {
        auto n = stream.read(buffer, std::min(sizeof buffer, upTo - got.size()));
        ASSERT_TRUE(n && *n > 0);
        got.append(buffer, *n);
      }
      EXPECT_TRUE(got == large.substr(0, upTo));
      if (upTo == large.size()) {
        auto end = stream.read(buffer, sizeof buffer);
        EXPECT_TRUE(end && *end == 0);
      }
    }
    if (upTo < large.size()) {
      EXPECT_EQ(reader.read(planned[2]), "after");
    }
  }

  // git's output ending inside a blob fails the stream, and the reader: git
  // cannot have written the whole blob into the pipe before it is ended.
  const std::vector<pid_t> before = childrenRunning("cat-file\0--batch\0");
  sources::GitBlobReader cut(sources::Git(repo.dir().string()));
  auto blob = cut.readOrStream(planned[1], kWhole);
  ASSERT_TRUE(blob && std::holds_alternative<sources::GitBlobStream>(*blob));
  auto& stream = std::get<sources::GitBlobStream>(*blob);
  char buffer[4096];
  auto first = stream.read(buffer, sizeof buffer);
  ASSERT_TRUE(first && *first > 0);
  std::vector<pid_t> catFiles = childrenRunning("cat-file\0--batch\0");
  std::erase_if(catFiles, [&](pid_t pid) { return std::ranges::count(before, pid) > 0; });
  ASSERT_EQ(catFiles.size(), 1u);
  ASSERT_EQ(::kill(catFiles[0], SIGKILL), 0);
  std::size_t given = *first;
  base::Result<std::size_t> more = 0;
  while ((more = stream.read(buffer, sizeof buffer)) && *more > 0) {
    given += *more;
  }
  ASSERT_FALSE(more);
  EXPECT_LT(given, large.size());
  EXPECT_EQ(more.error().message(), fmt::format("git cat-file --batch ended after {} of the {} "
                                                "bytes of blob {}",
                                                given, large.size(), planned[1]));
  blob.reset();
  EXPECT_EQ(cut.read(planned[0]), std::nullopt);

  const Outcome outcome = expectSameUpload(repo.dir());
  EXPECT_EQ(outcome.bodies.size(), 3u);
}

}  // namespace
}  // namespace kbpush::e2e
