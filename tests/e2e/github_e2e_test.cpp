// Uploads repositories served by a fake GitHub Enterprise Server with the
// built kbpush, against a recording Knowledge API on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "e2e/e2e_support.h"
#include "e2e/uploaded_documents.h"
#include "fakes/fake_github_api.h"
#include "fakes/fake_knowledge_api.h"

namespace kbpush::e2e {
namespace {

using fakes::FakeGitHubAPI;
using fakes::FakeKnowledgeAPI;
using fakes::GitHubReply;
using fakes::RecordedRequest;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The offset is deliberately not UTC. Documents are compared with this exact text, so an upload
// that turned dates into UTC would fail these tests even though the instant stayed the same.
constexpr const char* kMay1 = "2024-05-01T10:20:30+02:00";
const std::string kWeb = "https://github.example/acme/tools";

// Builds the document expected for a file of acme/tools. The title is what follows the last slash:
// "docs/a b.md" gives "a b.md". For "README.md" rfind finds nothing and returns npos, and npos + 1
// wraps to 0, so the whole path is the title. The link holds branch and path unescaped, blanks and
// newlines included.
Document document(const std::string& path, const std::string& date, const std::string& content,
                  const std::string& branch = "main") {
  return {"tools",
          kWeb + "/blob/" + branch + "/" + path,
          path.substr(path.rfind('/') + 1),
          "text/plain",
          date,
          content};
}

// Names are compared without regard to case, as HTTP header names are. The first match wins. An
// absent header gives nullopt, which never equals a string, so an EXPECT_EQ on the result fails
// cleanly instead of reading nothing.
std::optional<std::string> header(const RecordedRequest& request, const char* name) {
  for (const auto& [key, value] : request.headers) {
    if (strcasecmp(key.c_str(), name) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

// The model's reply with more entries in a tree listing.
GitHubReply withEntries(FakeGitHubAPI& github, const RecordedRequest& request,
                        const nlohmann::json& entries) {
  // Starting from the model's own reply keeps the real entries and the other fields as they are.
  // The extra entries go to the end of "tree", and the logs expected by the caller depend on that:
  // they are walked after everything the model lists.
  GitHubReply reply = github.modelReply(request);
  auto body = nlohmann::json::parse(reply.body);
  for (const auto& entry : entries) {
    body["tree"].push_back(entry);
  }
  reply.body = body.dump();
  return reply;
}

// GoogleTest builds a new fixture for each test, so files, handlers and recorded requests never
// carry over from one test to another.
class GitHubUploadTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test starts the binary against a
  // server that did not come up.
  void SetUp() override { ASSERT_TRUE(api.ok() && github.ok()); }

  // Runs the binary against both fakes and returns once it has ended. The caller's arguments
  // follow the common ones. The default repository is added only when the caller names none, so
  // that the option is given once.
  RunResult kbpush(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--platform",          "github",         "--github-url",
                                     github.serverURL(),    "--github-token", "gh-secret",
                                     "--knowledge-api-url", api.baseURL()};
    if (std::find(extra.begin(), extra.end(), "--repository-path") == extra.end()) {
      args.insert(args.end(), {"--repository-path", "acme/tools"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    // The Knowledge API token goes in through the environment, unlike the GitHub token above. TZ
    // pins the child's local time, so that its output does not depend on the zone of the machine
    // running the test.
    return runBinary(KBPUSH_BINARY, args, {{"VELMORA_TOKEN", "velmora-secret"}, {"TZ", "UTC"}});
  }

  // The log lines of one successful repository around the walk's own.
  std::vector<std::string> successLog(const std::vector<std::string>& walk,
                                      const std::string& using_ = "Using default branch: main") {
    // Seven lines come before the walk and two after it. The rate limit test inserts its own lines
    // at end() - 2 and so relies on exactly two closing lines; a line added at the end here has to
    // be matched there.
    std::vector<std::string> lines = {
        "Using Knowledge API base URL: " + api.baseURL(),
        "Processing repository 1 of 1: acme/tools",
        "Starting GitHub uploader for repository: acme/tools",
        "Starting to traverse repository: acme/tools",
        "Default branch: main",
        using_,
        "Skipping knowledge bucket clearing for project: tools (--clean flag not set)"};
    lines.insert(lines.end(), walk.begin(), walk.end());
    lines.push_back("Successfully processed repository: acme/tools");
    lines.push_back("Processing complete. Successfully processed: 1 repositories");
    return lines;
  }

  // Directories are requested by the SHA of their tree, not by their path, so error messages show
  // this URL. The API root already ends in a slash.
  std::string treeURL(const std::string& directory) {
    return github.apiRoot() + "repos/acme/tools/git/trees/" + github.treeSHA("main", directory);
  }

  // Both servers live as long as the fixture, so what they recorded can still be read after the
  // binary has exited.
  FakeKnowledgeAPI api;
  FakeGitHubAPI github;
};

// Puts one entry of each kind on one branch and compares three views of a single run in full and
// in order: the log, the documents received and the requests sent. A change in the order of the
// walk shows up in all three.
TEST_F(GitHubUploadTest, UploadsEveryKeptFileWithExactDocumentsLogAndRequests) {
  github.addFile("main", "README.md", "# tools\n", kMay1);
  // The blank is escaped in two different ways in the requests below, and the offset with a half
  // hour has to reach the document unchanged.
  github.addFile("main", "docs/a b.md", "blank in the name\n", "2024-06-02T08:00:00-05:30");
  github.addFile("main", "docs/guide/intro.txt", "intro", "2024-01-01T00:00:00Z");
  // The one date whose text changes on the way: "+00:00" is sent and "Z" is expected in the
  // document.
  github.addFile("main", "empty.txt", "", "2024-02-03T04:05:06+00:00");
  // This content is never served, since the handler below answers for the file in place of the
  // model.
  github.addFile("main", "large.txt", "too large to be sent inline", kMay1);
  // A newline shows up in three forms: raw in the document's title and link, as a backslash and
  // "n" in the log, and as %0A in the requests.
  github.addFile("main", "line\nbreak.txt", "newline in the name", kMay1);
  github.addFile("main", "logo.png", "\x89PNG", kMay1);
  // The empty date stands for a file without a commit. The file is still uploaded, dated by the
  // run.
  github.addFile("main", "new.txt", "no commit lists it", "");
  github.addFile("main", "node_modules/dep/index.js", "skipped", kMay1);
  // The two dots are part of a file name here, not a step up to a parent directory, yet the path
  // is refused before any request is made for it.
  github.addFile("main", "notes..md", "never fetched", kMay1);
  github.addFile("main", "src/keep.c", "int x;\n", kMay1);
  github.addSubmodule("main", "src/lib");
  // The handler sees each request first. Returning nullopt hands it to the model, so only
  // large.txt gets a made-up reply, one with status 200 but no usable content.
  github.setHandler([](const RecordedRequest& r) -> std::optional<GitHubReply> {
    if (r.path.ends_with("/contents/large.txt")) {
      return GitHubReply{200, R"({"type":"file","encoding":"none","content":"","size":2000000})"};
    }
    return std::nullopt;
  });

  const RunResult run = kbpush();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // Files that fail are reported in the log on standard output, so standard error stays empty even
  // though two files fail in this run.
  EXPECT_EQ(run.err, "");
  // The walk follows the order of the tree, going down into a directory where its name comes up.
  // Two files fail and an entry of unknown type is passed over, yet the repository still counts as
  // processed.
  EXPECT_THAT(
      logMessages(run.out),
      ElementsAreArray(successLog({
          "Successfully uploaded: README.md",
          "Successfully uploaded: docs/a b.md",
          "Successfully uploaded: docs/guide/intro.txt",
          "Successfully uploaded: empty.txt",
          "Failed to process file large.txt: failed to decode content for large.txt: unsupported "
          "content encoding: none, this may occur when file size > 1 MB, if that is the case "
          "consider downloading the file instead",
          "Successfully uploaded: line\\nbreak.txt",
          "Skipping file: logo.png",
          "Successfully uploaded: new.txt",
          "Skipping file: node_modules/dep/index.js",
          "Failed to process file notes..md: failed to get file content for notes..md: path must "
          "not contain '..' due to auth vulnerability issue",
          "Successfully uploaded: src/keep.c",
          "Unknown item type 'commit' for path: src/lib",
      })));

  auto documents = uploadedDocuments(api);
  // Twelve entries were added. large.txt, logo.png, the file under node_modules, notes..md and the
  // submodule leave no document, so seven remain. This is an ASSERT because index 5 is read next.
  ASSERT_EQ(documents.size(), 7u);
  // A file no commit lists is dated by the run.
  const auto dated = base::parseRFC3339(documents[5].lastUpdateTime);
  ASSERT_TRUE(dated) << documents[5].lastUpdateTime;
  // Compares instants rather than text, so the zone plays no part. The five minutes leave room for
  // a slow run between writing the date and this check.
  EXPECT_LT(std::abs(dated->unixSeconds - static_cast<long long>(std::time(nullptr))), 300);
  // For new.txt the date received is compared with itself, so only the check above says anything
  // about it. The other six dates are fixed.
  EXPECT_THAT(documents,
              ElementsAreArray({
                  document("README.md", kMay1, "# tools\n"),
                  document("docs/a b.md", "2024-06-02T08:00:00-05:30", "blank in the name\n"),
                  document("docs/guide/intro.txt", "2024-01-01T00:00:00Z", "intro"),
                  document("empty.txt", "2024-02-03T04:05:06Z", ""),
                  document("line\nbreak.txt", kMay1, "newline in the name"),
                  document("new.txt", documents[5].lastUpdateTime, "no commit lists it"),
                  document("src/keep.c", kMay1, "int x;\n"),
              }));

  // One request per directory and per kept file's content and date, none
  // for a file the filter leaves out or a path with "..".
  const std::string repo = "/api/v3/repos/acme/tools";
  // The requests of one uploaded file, content before date. The two need different escaping: in
  // the path a blank becomes %20 and slashes stay, while in the query it becomes "+" and slashes
  // become %2F. Hence the two arguments.
  const auto file = [&](const std::string& escaped, const std::string& query) {
    return std::vector<std::string>{repo + "/contents/" + escaped + "?ref=main",
                                    repo + "/commits?path=" + query + "&per_page=1"};
  };
  // The way from repository to root tree takes four requests: the repository for its default
  // branch, the branch's ref, the commit, and then the commit's tree.
  std::vector<std::string> expected = {repo, repo + "/git/ref/heads/main",
                                       repo + "/git/commits/" + github.commitSHA("main"),
                                       repo + "/git/trees/" + github.treeSHA("main", "")};
  const auto add = [&](std::vector<std::string> more) {
    expected.insert(expected.end(), more.begin(), more.end());
  };
  add(file("README.md", "README.md"));
  add({repo + "/git/trees/" + github.treeSHA("main", "docs")});
  add(file("docs/a%20b.md", "docs%2Fa+b.md"));
  add({repo + "/git/trees/" + github.treeSHA("main", "docs/guide")});
  add(file("docs/guide/intro.txt", "docs%2Fguide%2Fintro.txt"));
  add(file("empty.txt", "empty.txt"));
  // Only the content is asked for. Decoding fails before the date is looked up, so no commits
  // request follows.
  add({repo + "/contents/large.txt?ref=main"});
  add(file("line%0Abreak.txt", "line%0Abreak.txt"));
  add(file("new.txt", "new.txt"));
  // The filter works on files, not directories, so both directories under node_modules are listed
  // even though nothing in them is uploaded. notes..md would come between them and src, and its
  // absence shows that it was never requested.
  add({repo + "/git/trees/" + github.treeSHA("main", "node_modules"),
       repo + "/git/trees/" + github.treeSHA("main", "node_modules/dep"),
       repo + "/git/trees/" + github.treeSHA("main", "src")});
  add(file("src/keep.c", "src%2Fkeep.c"));
  std::vector<std::string> sent;
  for (const auto& request : github.requests()) {
    // The question mark is added only where there is a query, as tree, ref and commit requests
    // have none.
    sent.push_back(request.path + (request.query.empty() ? "" : "?" + request.query));
    EXPECT_EQ(header(request, "Authorization"), "Bearer gh-secret");
    EXPECT_EQ(header(request, "X-GitHub-Api-Version"), "2022-11-28");
    EXPECT_THAT(header(request, "User-Agent").value_or(""), StartsWith("kbpush/"));
    // The repository lookup is the one request with the list of preview types; each of the others
    // has to send the plain v3 type.
    EXPECT_EQ(header(request, "Accept"), request.path == repo
                                             ? "application/vnd.github.scarlet-witch-preview+json, "
                                               "application/vnd.github.mercy-preview+json, "
                                               "application/vnd.github.baptiste-preview+json, "
                                               "application/vnd.github.nebula-preview+json"
                                             : "application/vnd.github.v3+json");
  }
  // Compares order and number as well, so a repeated or needless request fails the test just as a
  // missing one does.
  EXPECT_THAT(sent, ElementsAreArray(expected));
  // The token is given on the command line and must not come back in any log line.
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("gh-secret")));
}

// Content and link come from the branch given, and so does the date: the
// commit listing names the branch.
TEST_F(GitHubUploadTest, ABranchWithASlashIsEscapedPerRequestAndDatesItsFiles) {
  // This file exists only on main. If the run read the default branch in spite of --branch, it
  // would show up in the log and among the documents.
  github.addFile("main", "README.md", "on main", kMay1);
  github.addFile("feature/x", "docs/a b.md", "only on the branch", "2024-07-01T12:00:00+01:00");

  const RunResult run = kbpush({"--branch", "feature/x"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // The line "Default branch: main" stays in the expected log, since the repository's default is
  // reported even when another branch is used. Only the line after it changes.
  std::vector<std::string> log =
      successLog({"Successfully uploaded: docs/a b.md"}, "Using specified branch: feature/x");
  EXPECT_THAT(logMessages(run.out), ElementsAreArray(log));
  EXPECT_THAT(uploadedDocuments(api),
              ElementsAreArray({document("docs/a b.md", "2024-07-01T12:00:00+01:00",
                                         "only on the branch", "feature/x")}));

  // The slash of the branch stays as it is in the path of the ref request, while the two queries
  // below carry it as %2F.
  ASSERT_EQ(github.requestsEndingWith("/git/ref/heads/feature/x").size(), 1u);
  const auto content = github.requestsEndingWith("/contents/docs/a%20b.md");
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0].query, "ref=feature%2Fx");
  const auto commits = github.requestsEndingWith("/commits");
  ASSERT_EQ(commits.size(), 1u);
  // The "sha" parameter appears only because a branch was given. The commits requests of the run
  // on the default branch, in the test above, end at per_page.
  EXPECT_EQ(commits[0].query, "path=docs%2Fa+b.md&per_page=1&sha=feature%2Fx");
}

// A directory that cannot be listed, that has no SHA or that would contain
// itself is logged once; everything beside it is walked, and a subtree that
// merely repeats another elsewhere is walked each time.
TEST_F(GitHubUploadTest, DirectoryFailuresAreLoggedAndTheWalkGoesOn) {
  // c/d and e/d hold the same file with the same bytes and so get the same tree SHA. They are the
  // harmless repetition, set beside the two real loops added below.
  github.addFile("main", "a/x.txt", "x", kMay1);
  github.addFile("main", "b/y.txt", "y", kMay1);
  github.addFile("main", "c/d/w.txt", "same", kMay1);
  github.addFile("main", "c/z.txt", "z", kMay1);
  github.addFile("main", "e/d/w.txt", "same", kMay1);
  // Read only after the last file is added, because a git tree's SHA depends on everything below
  // it.
  const std::string root = github.treeSHA("main", "");
  const std::string a = github.treeSHA("main", "a");
  const std::string c = github.treeSHA("main", "c");
  // Checks the setup itself: if the two trees differed, the test would pass without ever meeting a
  // repeated subtree.
  ASSERT_EQ(github.treeSHA("main", "c/d"), github.treeSHA("main", "e/d"));
  github.setHandler([&](const RecordedRequest& r) -> std::optional<GitHubReply> {
    if (r.path.ends_with("/git/trees/" + a)) {
      return GitHubReply{500, R"({"message":"boom"})"};
    }
    if (r.path.ends_with("/git/trees/" + root)) {
      // Adds an entry without a SHA and one that points back to the root. Both come after the real
      // entries, so their log lines are the last of the walk.
      return withEntries(github, r,
                         {{{"path", "nosha"}, {"type", "tree"}},
                          {{"path", "loop"}, {"type", "tree"}, {"sha", root}}});
    }
    if (r.path.ends_with("/git/trees/" + c)) {
      // The outer braces make a list with one entry in it. Without them the JSON value would be
      // the entry itself, and withEntries would add its bare values one by one.
      return withEntries(github, r, {{{"path", "up"}, {"type", "tree"}, {"sha", c}}});
    }
    return std::nullopt;
  });

  const RunResult run = kbpush();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const auto cycle = [](const std::string& path, const std::string& sha) {
    return fmt::format(
        "Failed to traverse directory {}: tree {} is a directory above this one, so it would "
        "contain itself",
        path, sha);
  };
  // Only a directory above the current one counts as a loop, so e/d/w.txt is uploaded although its
  // tree was already walked as c/d. "c/up" follows c/z.txt because it was added at the end of the
  // listing of c.
  EXPECT_THAT(logMessages(run.out),
              ElementsAreArray(successLog({
                  "Failed to traverse directory a: failed to get tree for path a: GET " +
                      treeURL("a") + ": 500 boom []",
                  "Successfully uploaded: b/y.txt",
                  "Successfully uploaded: c/d/w.txt",
                  "Successfully uploaded: c/z.txt",
                  cycle("c/up", c),
                  "Successfully uploaded: e/d/w.txt",
                  "Failed to traverse directory nosha: tree entry has no SHA",
                  cycle("loop", root),
              })));
  // One request for "a" means that the 500 was not retried. One for the root means that "loop" was
  // refused before it was fetched a second time.
  EXPECT_EQ(github.requestsEndingWith("/git/trees/" + a).size(), 1u);
  EXPECT_EQ(github.requestsEndingWith("/git/trees/" + root).size(), 1u);
}

// A server's reply cannot forge a log line through the names it sends.
TEST_F(GitHubUploadTest, NamesFromTheReplyCannotForgeALogLine) {
  github.addFile("main", "README.md", "# tools\n", kMay1);
  // Written out raw, the newline would end the genuine line, and the rest would read as a log line
  // of its own reporting a success that never happened.
  const std::string forged =
      "tools\n2026/12/16 01:00:00 run_handler.cpp:96: Successfully processed repository: FORGED";
  github.setHandler([&](const RecordedRequest& r) -> std::optional<GitHubReply> {
    if (r.path.ends_with("/repos/acme/tools")) {
      // The reply's name is the project name shown in the bucket line, so that is where the forged
      // text surfaces. The escape sequence at its end is one a terminal would act on.
      const nlohmann::json body = {{"name", forged + "\x1b[2K"},
                                   {"full_name", "acme/" + forged},
                                   {"default_branch", "main"},
                                   {"html_url", "https://github.example/acme/tools"}};
      return GitHubReply{200, body.dump()};
    }
    return std::nullopt;
  });
  const RunResult run = kbpush();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // The pattern starts with the newline on purpose. The same words do appear in the output, but
  // within a genuine line, and only a match at the start of a line would be a forgery.
  EXPECT_THAT(run.out, Not(HasSubstr("\n2026/12/16 01:00:00 run_handler.cpp:96")));
  EXPECT_THAT(run.out, Not(HasSubstr("\x1b")));
  EXPECT_THAT(logMessages(run.out),
              Contains("Skipping knowledge bucket clearing for project: tools\\n2026/12/16 "
                       "01:00:00 run_handler.cpp:96: Successfully processed repository: "
                       "FORGED\\x1b[2K (--clean flag not set)"));
}

// Each case runs the binary once with its own repository record and expects exit code 1, its exact
// log and no uploaded document. The cases differ in how far the run gets before it stops.
TEST_F(GitHubUploadTest, RepositoryLevelFailuresEndTheRepository) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    FakeGitHubAPI::Repository repository;
    std::vector<std::string> log;  // after "Processing repository ..."
    // How many requests to clear the bucket the run may send. This tells a failure before clearing
    // from one after it, which the exit code cannot.
    int deletes;
  };
  // Goes with "--branch main" below: naming a branch does not make up for a missing default, and
  // the repository is refused all the same.
  FakeGitHubAPI::Repository noDefault;
  noDefault.defaultBranch = "";
  const std::string notFound =
      "GET " + github.apiRoot() + "repos/acme/tools/git/ref/heads/missing: 404 Not Found []";
  // The second case leaves its repository record empty and so gets the fake's own defaults, whose
  // default branch is main, as its log shows.
  const Case cases[] = {
      // The test for a default branch follows the lines, before any clearing.
      {"no default branch",
       {"--clean", "--branch", "main"},
       noDefault,
       {"Starting GitHub uploader for repository: acme/tools",
        "Starting to traverse repository: acme/tools",
        "Default branch: ", "Using specified branch: main",
        "Error processing repository acme/tools: repository acme/tools has no default branch "
        "configured"},
       0},
      // The bucket is cleared before the branch is resolved.
      {"clean, then a missing branch",
       {"--clean", "--branch", "missing"},
       {},
       {"Starting GitHub uploader for repository: acme/tools",
        "Starting to traverse repository: acme/tools", "Default branch: main",
        "Using specified branch: missing",
        "Clearing knowledge bucket for project: tools. This can take while...",
        "Knowledge bucket cleared for project: tools",
        "Error processing repository acme/tools: failed to get ref for branch missing: " +
            notFound},
       1},
  };
  // The file makes sure that a run going too far would have something to upload, so the check for
  // no documents means something.
  github.addFile("main", "a.txt", "a", kMay1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, requests recorded in one case would be counted again in the next.
    api.clear();
    github.setRepository(c.repository);
    const RunResult run = kbpush(c.args);
    EXPECT_EQ(run.exitCode, 1);
    std::vector<std::string> log = {"Using Knowledge API base URL: " + api.baseURL(),
                                    "Processing repository 1 of 1: acme/tools"};
    log.insert(log.end(), c.log.begin(), c.log.end());
    log.insert(log.end(), {"Processing complete. Successfully processed: 0 repositories",
                           "Failed to process 1 repositories: [acme/tools]"});
    EXPECT_THAT(logMessages(run.out), ElementsAreArray(log));
    EXPECT_EQ(api.requests("DELETE /api/all-documents").size(), c.deletes);
    EXPECT_TRUE(api.requests("POST /api/v2/documents").empty());
  }
}

// A repository whose kept files all fail before their upload has uploaded
// nothing, and says so, as one whose uploads all failed does.
TEST_F(GitHubUploadTest, KeptFilesThatAllFailBeforeTheirUploadFailTheRepository) {
  // Two files are kept and one is skipped. The error below speaks of "2 files", so skipped files
  // do not count towards the total.
  github.addFile("main", "a.txt", "a", kMay1);
  github.addFile("main", "b/c.txt", "c", kMay1);
  github.addFile("main", "logo.png", "p", kMay1);
  github.setHandler([](const RecordedRequest& r) -> std::optional<GitHubReply> {
    // Matches the content requests alone. The listings still succeed, so the walk finds every file
    // and fails on each kept one.
    if (r.path.find("/contents/") != std::string::npos) {
      return GitHubReply{500, R"({"message":"boom"})"};
    }
    return std::nullopt;
  });
  const RunResult run = kbpush();
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const std::string contents = github.apiRoot() + "repos/acme/tools/contents/";
  // The same text is expected twice, once on the line of the file and once inside the error of the
  // repository.
  const auto failed = [&](const std::string& path) {
    return fmt::format("failed to get file content for {}: GET {}{}?ref=main: 500 boom []", path,
                       contents, path);
  };
  const auto log = logMessages(run.out);
  EXPECT_THAT(log, Contains("Failed to process file a.txt: " + failed("a.txt")));
  // The repository's error quotes the last failure, that of b/c.txt, and not the first one, a.txt.
  EXPECT_THAT(log, Contains("Error processing repository acme/tools: failed to upload any of 2 "
                            "files: " +
                            failed("b/c.txt")));
  EXPECT_THAT(log, Not(Contains("Successfully processed repository: acme/tools")));
  EXPECT_TRUE(api.requests("POST /api/v2/documents").empty());
}

TEST_F(GitHubUploadTest, RepositoryPathsOfOtherThanTwoPartsAreRefusedUnsent) {
  // One option carries three paths separated by commas, and each is handled as a repository of its
  // own.
  const RunResult run = kbpush({"--repository-path", "acme,acme/tools/extra,acme/"});
  EXPECT_EQ(run.exitCode, 1);
  const auto messages = logMessages(run.out);
  for (const char* path : {"acme", "acme/tools/extra"}) {
    EXPECT_THAT(messages, ::testing::Contains(fmt::format(
                              "Error processing repository {0}: repository path must be in format "
                              "'owner/repo', got: {0}",
                              path)));
  }
  // "acme/" splits into two parts, the second empty, and is asked for.
  EXPECT_THAT(messages, ::testing::Contains("Error processing repository acme/: failed to get "
                                            "repository acme/: GET " +
                                            github.apiRoot() + "repos/acme/: 404 Not Found []"));
  const auto requests = github.requests();
  // Three repositories were named but only "acme/" reached the server, so the other two were
  // refused before anything was sent.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v3/repos/acme/");
}

// Once a reply says the limit is spent, nothing more is sent until its
// reset: every later file and directory fails at once, and the walk still
// runs to its end.
TEST_F(GitHubUploadTest, ASpentRateLimitRefusesEveryLaterRequestUnsent) {
  github.addFile("main", "a.txt", "a", kMay1);
  github.addFile("main", "docs/one.txt", "1", kMay1);
  github.addFile("main", "docs/sub/x.txt", "x", kMay1);
  github.addFile("main", "docs/two.txt", "2", kMay1);
  github.addFile("main", "later/y.txt", "y", kMay1);
  github.addFile("main", "z.txt", "z", kMay1);
  const std::string docs = github.treeSHA("main", "docs");
  // An hour ahead, so the limit cannot be lifted while the test runs.
  const long long reset = static_cast<long long>(std::time(nullptr)) + 3600;
  github.setHandler([&](const RecordedRequest& r) -> std::optional<GitHubReply> {
    if (!r.path.ends_with("/git/trees/" + docs)) {
      return std::nullopt;
    }
    // The listing itself succeeds and only its headers say that nothing is left. The walk
    // therefore knows the entries of docs but can fetch none of them.
    GitHubReply reply = github.modelReply(r);
    reply.headers = {{"X-RateLimit-Limit", "5000"},
                     {"X-RateLimit-Remaining", "0"},
                     {"X-RateLimit-Reset", std::to_string(reset)}};
    return reply;
  });

  const RunResult run = kbpush();
  // The run still succeeds because a.txt was uploaded before the limit was spent.
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // The 403 is made up by the client, as no request was sent. The text stops inside the bracket
  // because the time left depends on when the refusal happens, so the matchers below check the
  // start and the closing bracket only.
  const std::string refusal = fmt::format(
      ": 403 API rate limit of 5000 still exceeded until {}, not making remote "
      "request. [rate reset in ",
      base::formatRFC3339(base::ZonedTime{reset, 0}));
  const std::string repo = github.apiRoot() + "repos/acme/tools";
  const auto file = [&](const std::string& path) {
    return AllOf(StartsWith(fmt::format(
                     "Failed to process file {0}: failed to get file content for {0}: GET "
                     "{1}/contents/{0}?ref=main{2}",
                     path, repo, refusal)),
                 EndsWith("]"));
  };
  const auto directory = [&](const std::string& path) {
    return AllOf(
        StartsWith(fmt::format(
            "Failed to traverse directory {0}: failed to get tree for path {0}: GET {1}{2}", path,
            treeURL(path), refusal)),
        EndsWith("]"));
  };
  // Matchers rather than strings, as the list mixes exact lines with lines known only in part. A
  // plain string turns into a test for equality.
  std::vector<::testing::Matcher<std::string>> expected;
  for (const auto& line : successLog({"Successfully uploaded: a.txt"})) {
    expected.push_back(line);
  }
  // Goes in just before the two closing lines of successLog. "later" fails as a directory, so
  // later/y.txt is never discovered and gets no line.
  expected.insert(expected.end() - 2, {file("docs/one.txt"), directory("docs/sub"),
                                       file("docs/two.txt"), directory("later"), file("z.txt")});
  EXPECT_THAT(logMessages(run.out), ElementsAreArray(expected));
  const auto requests = github.requests();
  ASSERT_FALSE(requests.empty());
  // The listing that announced the spent limit is the last request the server saw, so none of the
  // five refused ones was sent.
  EXPECT_THAT(requests.back().path, EndsWith("/git/trees/" + docs));
}

TEST_F(GitHubUploadTest, ATwentyMegabyteFileArrivesWhole) {
  std::string content(20 << 20, '\0');
  std::uint32_t state = 12345;
  // The fixed seed gives the same 20,971,520 bytes on every run. The unsigned state wraps at 32
  // bits, and its top byte is used because the low bits of such a generator repeat after short
  // periods.
  for (char& byte : content) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  github.addFile("main", "data/big.txt", content, kMay1);

  const RunResult run = kbpush();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const auto documents = uploadedDocuments(api);
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].content.size(), content.size());
  // A plain comparison under EXPECT_TRUE, since EXPECT_EQ would print both strings of 20 MB on a
  // mismatch.
  EXPECT_TRUE(documents[0].content == content);
}

// A few hundred files in nested directories come out in the order of the
// walk, each with its own link, date and bytes.
TEST_F(GitHubUploadTest, ManyFilesInNestedDirectoriesUploadExactly) {
  const char* offsets[] = {"+02:00", "-05:30", "Z"};
  std::vector<std::string> walk;
  std::vector<Document> expected;
  // Runs on across directories instead of starting again in each, so all 4 * 5 * 15 = 300 files
  // have their own content, and a mix-up between directories is noticed.
  int n = 0;
  for (int top = 0; top < 4; ++top) {
    for (int sub = 0; sub < 5; ++sub) {
      const std::string directory = fmt::format("d{}/s{}", top, sub);
      github.addFile("main", directory + "/f.png", "image", kMay1);
      // Comes before the text files because "." sorts before the digits, so f.png is listed ahead
      // of f00.txt.
      walk.push_back("Skipping file: " + directory + "/f.png");
      for (int f = 0; f < 15; ++f, ++n) {
        // The two digits make the order of names the order of numbers; without them f10.txt would
        // be listed before f2.txt.
        const std::string path = fmt::format("{}/f{:02}.txt", directory, f);
        // Each part comes from n, so the date can be worked out for any file: n = 17 gives month
        // 6, day 18, 17:17:07 and "Z", that is 2024-06-18T17:17:07Z. Days stop at 28, which keeps
        // the date valid in every month.
        const std::string date = fmt::format("2024-{:02}-{:02}T{:02}:{:02}:07{}", n % 12 + 1,
                                             n % 28 + 1, n % 24, n % 60, offsets[n % 3]);
        const std::string content = fmt::format("file {} of the walk\n", n);
        github.addFile("main", path, content, date);
        walk.push_back("Successfully uploaded: " + path);
        expected.push_back(document(path, date, content));
      }
    }
  }

  const RunResult run = kbpush();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(logMessages(run.out), ElementsAreArray(successLog(walk)));
  EXPECT_THAT(uploadedDocuments(api), ElementsAreArray(expected));
}

}  // namespace
}  // namespace kbpush::e2e
