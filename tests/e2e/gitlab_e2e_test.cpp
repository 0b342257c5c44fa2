// Uploads GitLab projects with the built kbpush, from a fake GitLab API to a
// recording Knowledge API, both on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "e2e/e2e_support.h"
#include "e2e/uploaded_documents.h"
#include "fakes/fake_gitlab_api.h"
#include "fakes/fake_knowledge_api.h"

namespace kbpush::e2e {
namespace {

using fakes::FakeGitLabAPI;
using fakes::FakeGitLabFile;
using fakes::FakeKnowledgeAPI;
using fakes::GitLabCall;
using fakes::GitLabReply;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The fields of a project as GitLab sends them. The host in web_url is not that of the fake
// server, so the links expected in documents show that they are built from this reply and not from
// --gitlab-url. An empty default branch makes a project the upload refuses.
nlohmann::json projectRecord(int id, const std::string& name, const std::string& path,
                             const std::string& defaultBranch) {
  return {{"id", id},
          {"name", name},
          {"path_with_namespace", path},
          {"default_branch", defaultBranch},
          {"web_url", "https://gitlab.example.com/" + path},
          {"visibility", "private"}};
}

bool isListing(const GitLabCall& call) {
  // The route leaves out the query, which is kept apart in params, so this matches the listing of
  // any directory and any of its pages.
  return call.route.ends_with("/repository/tree");
}

// Each test gets its own two servers and starts with one project, acme/my-tools with ID 7. Files
// belong to the fake as a whole and not to a project, so a second project added by a test serves
// the same tree.
class GitLabUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gitlab.ok());
    ASSERT_TRUE(api.ok());
    gitlab.setToken("gl-secret");
    // Name and path differ on purpose. "My Tools" is expected in documents and bucket lines and
    // "acme/my-tools" in the other log lines, so a mix-up of the two shows.
    gitlab.addProject("acme/my-tools", projectRecord(7, "My Tools", "acme/my-tools", "main"));
  }

  RunResult kbpush(std::vector<std::string> args, const std::string& token = "gl-secret") {
    // The common arguments go in front of the caller's, which is why args is taken by value. The
    // GitLab token is passed in the environment here, and a test can give a wrong one to be turned
    // away by the server.
    args.insert(args.begin(), {"--platform", "gitlab", "--gitlab-url", gitlab.baseURL(),
                               "--knowledge-api-url", api.baseURL()});
    return runBinary(KBPUSH_BINARY, args,
                     {{"VELMORA_TOKEN", "velmora-secret"}, {"GITLAB_TOKEN", token}, {"TZ", "UTC"}});
  }

  // The start of the URLs quoted in error messages. It is put together from the port, not taken
  // from baseURL(), so the messages are checked against a spelled-out address.
  std::string root() const { return fmt::format("http://127.0.0.1:{}/api/v4/", gitlab.port()); }

  FakeGitLabAPI gitlab;
  FakeKnowledgeAPI api;
};

// The current time as the documents carry it when no commit dates a file.
bool isTimeOfRun(const std::string& text, std::int64_t from, std::int64_t to) {
  // Text that does not parse fails at the first test, before the value is read. The offset and the
  // "Z" are both checked because "+00:00" would give the same offset in another spelling. Both
  // bounds belong to the range.
  const auto time = base::parseRFC3339(text);
  return time && time->offsetSeconds == 0 && text.ends_with("Z") && time->unixSeconds >= from &&
         time->unixSeconds <= to;
}

std::int64_t unixNow() {
  // Cut to whole seconds, the same precision as the dates in the documents. A time written right
  // after the start of a run therefore cannot fall before the bound taken here.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Covers encodings, dates, skipped files and a submodule in one project, then compares log,
// documents and requests in full. The expected lists depend on the order in which the fake lists a
// directory: subdirectories first, then files, then the submodule.
TEST_F(GitLabUploadTest, UploadsTheProjectWithExactDocumentsRequestsAndLog) {
  // The fraction of a second is dropped on the way: the document carries
  // 2024-05-01T10:20:30+02:00, with the offset kept.
  gitlab.addCommit("c1", "2024-05-01T10:20:30.000+02:00");
  gitlab.addCommit("c2", "2024-06-02T08:00:00-05:30");
  gitlab.addFile("README.md", {.content = "# My Tools\n", .lastCommitID = "c1"});
  // GitLab may break its base64 into lines.
  gitlab.addFile("docs/guide.md", {.content = "A guide <with> & \"quotes\"\n",
                                   .lastCommitID = "c2",
                                   .sentContent = "QSBndWlkZSA8d2l0aD4gJiAi\r\ncXVvdGVzIgo=\n"});
  // An encoding other than "base64" leaves the content as it came.
  gitlab.addFile("docs/plain.txt", {.content = "as sent", .encoding = "text"});
  // The comparison of the encoding is exact, so the name in capitals is not taken for base64 and
  // "aGk=" is uploaded as these four characters.
  gitlab.addFile("docs/upper.txt", {.content = "aGk=", .encoding = "BASE64"});
  // A reply without an encoding is treated in the same way, and its content goes up unchanged.
  gitlab.addFile("docs/none.txt", {.content = "no encoding", .encoding = std::nullopt});
  gitlab.addFile("docs/logo.png", {.content = "\x89PNG"});
  gitlab.addFile("node_modules/x.js", {.content = "skipped"});
  // No commit of this name is ever added. The lookup is sent and fails, but costs the file only
  // its date, not its upload.
  gitlab.addFile("src/deep/main.c", {.content = "int main() {}\n", .lastCommitID = "gone"});
  // "@" is not part of the base64 alphabet, so decoding stops at the very first byte. The file
  // fails alone and the project still counts as processed.
  gitlab.addFile("src/bad.txt", {.content = "", .sentContent = "@@@@"});
  gitlab.addFile("empty.txt", {.content = "", .lastCommitID = "c1"});
  gitlab.addSubmodule("lib");

  // The two readings enclose the run, so a date the binary takes from its clock has to lie between
  // them.
  const auto from = unixNow();
  RunResult run = kbpush({"--repository-path", "acme/my-tools"});
  const auto to = unixNow();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  // The elements need one common type. The first is a std::string made by concatenation, so the
  // bare literals are wrapped to match it.
  EXPECT_THAT(logMessages(run.out),
              ElementsAreArray({
                  "Using Knowledge API base URL: " + api.baseURL(),
                  std::string("Processing repository 1 of 1: acme/my-tools"),
                  std::string("Starting GitLab uploader for repository: acme/my-tools"),
                  std::string("Starting to traverse repository: acme/my-tools"),
                  std::string("Default branch: main"),
                  std::string("Using default branch: main"),
                  std::string("Skipping knowledge bucket clearing for project: My Tools "
                              "(--clean flag not set)"),
                  std::string("Successfully uploaded: docs/guide.md"),
                  std::string("Skipping file: docs/logo.png"),
                  std::string("Successfully uploaded: docs/none.txt"),
                  std::string("Successfully uploaded: docs/plain.txt"),
                  std::string("Successfully uploaded: docs/upper.txt"),
                  std::string("Skipping file: node_modules/x.js"),
                  std::string("Successfully uploaded: src/deep/main.c"),
                  std::string("Failed to process file src/bad.txt: failed to decode base64 "
                              "content for src/bad.txt: illegal base64 data at input byte 0"),
                  std::string("Successfully uploaded: README.md"),
                  std::string("Successfully uploaded: empty.txt"),
                  std::string("Unknown item type 'commit' for path: lib"),
                  std::string("Successfully processed repository: acme/my-tools"),
                  std::string("Processing complete. Successfully processed: 1 repositories"),
              }));

  const std::string link = "https://gitlab.example.com/acme/my-tools/-/blob/main/";
  auto documents = uploadedDocuments(api);
  // Eleven entries were added. logo.png, the file in node_modules, bad.txt and the submodule leave
  // no document, so seven remain. The loop below indexes into the list, hence the ASSERT.
  ASSERT_EQ(documents.size(), 7u);
  // Without a commit to date them, files carry the time they were processed.
  for (const int undated : {1, 2, 3, 4}) {
    // Indexes 1 to 4 are none.txt, plain.txt, upper.txt and main.c. The first three name no
    // commit, and the commit of the last cannot be found.
    EXPECT_TRUE(isTimeOfRun(documents[undated].lastUpdateTime, from, to))
        << documents[undated].lastUpdateTime;
    // Once checked, the time is replaced by a fixed text so that whole documents can be compared
    // exactly below.
    documents[undated].lastUpdateTime = "<now>";
  }
  EXPECT_THAT(
      documents,
      ElementsAreArray({
          Document{"My Tools", link + "docs/guide.md", "guide.md", "text/plain",
                   "2024-06-02T08:00:00-05:30", "A guide <with> & \"quotes\"\n"},
          Document{"My Tools", link + "docs/none.txt", "none.txt", "text/plain", "<now>",
                   "no encoding"},
          Document{"My Tools", link + "docs/plain.txt", "plain.txt", "text/plain", "<now>",
                   "as sent"},
          Document{"My Tools", link + "docs/upper.txt", "upper.txt", "text/plain", "<now>", "aGk="},
          Document{"My Tools", link + "src/deep/main.c", "main.c", "text/plain", "<now>",
                   "int main() {}\n"},
          Document{"My Tools", link + "README.md", "README.md", "text/plain",
                   "2024-05-01T10:20:30+02:00", "# My Tools\n"},
          Document{"My Tools", link + "empty.txt", "empty.txt", "text/plain",
                   "2024-05-01T10:20:30+02:00", ""},
      }));

  // The project is looked up again for every directory and every kept file;
  // a commit is asked for only where the file names one.
  const std::string project = "projects/acme%2Fmy-tools";
  // Only the lookup uses the project's path. Requests after it use the ID from the reply, here 7.
  const std::string tree = "projects/7/repository/tree?";
  const std::string files = "projects/7/repository/files/";
  // The list opens with two lookups, one for the repository itself and one ahead of the root
  // listing. In file paths both the slash and the dot are escaped, as %2F and %2E, so
  // docs/guide.md is a single path segment. node_modules is listed although its file is skipped,
  // since the filter looks at files.
  EXPECT_THAT(gitlab.routes(), ElementsAreArray({
                                   project,
                                   project,
                                   tree + "per_page=100&ref=main",
                                   project,
                                   tree + "path=docs&per_page=100&ref=main",
                                   project,
                                   files + "docs%2Fguide%2Emd?ref=main",
                                   std::string("projects/7/repository/commits/c2"),
                                   project,
                                   files + "docs%2Fnone%2Etxt?ref=main",
                                   project,
                                   files + "docs%2Fplain%2Etxt?ref=main",
                                   project,
                                   files + "docs%2Fupper%2Etxt?ref=main",
                                   project,
                                   tree + "path=node_modules&per_page=100&ref=main",
                                   project,
                                   tree + "path=src&per_page=100&ref=main",
                                   project,
                                   tree + "path=src%2Fdeep&per_page=100&ref=main",
                                   project,
                                   files + "src%2Fdeep%2Fmain%2Ec?ref=main",
                                   std::string("projects/7/repository/commits/gone"),
                                   project,
                                   files + "src%2Fbad%2Etxt?ref=main",
                                   project,
                                   files + "README%2Emd?ref=main",
                                   std::string("projects/7/repository/commits/c1"),
                                   project,
                                   files + "empty%2Etxt?ref=main",
                                   std::string("projects/7/repository/commits/c1"),
                               }));
  // The first call is the project lookup, so the token taken from the environment has to be there
  // from the start.
  const auto headers = gitlab.calls().front().request.headers;
  using ::testing::Contains;
  using ::testing::Pair;
  EXPECT_THAT(headers, Contains(Pair("PRIVATE-TOKEN", "gl-secret")));
  EXPECT_THAT(headers, Contains(Pair("Accept", "application/json")));
  EXPECT_THAT(headers, Contains(Pair("User-Agent", ::testing::StartsWith("kbpush/"))));
  EXPECT_THAT(run.out, Not(HasSubstr("gl-secret")));
}

// The server sits below "/gitlab", and project, branch and file names hold characters that need
// escaping. The test follows them through requests and link, which treat them differently.
TEST_F(GitLabUploadTest, EscapesPathsBelowAServerWithAPath) {
  // A server of its own, as the path is fixed when the fake is made. The Knowledge API is still
  // the fixture's.
  FakeGitLabAPI below("/gitlab");
  ASSERT_TRUE(below.ok());
  below.addProject("group/sub/my.project",
                   projectRecord(9, "my.project", "group/sub/my.project", "main"));
  // The file is added without a branch, so the fake does not show which one was read. That is seen
  // from the "ref" of the requests below.
  below.addFile("docs/a b.md", {.content = "blanks", .lastCommitID = "e83c5163316f89bfbde7"});
  below.addCommit("e83c5163316f89bfbde7", "2024-01-02T03:04:05Z");

  // Calls runBinary directly because kbpush() would name the fixture's server. The token comes as
  // an option here, not from the environment.
  RunResult run =
      runBinary(KBPUSH_BINARY,
                {"--platform", "gitlab", "--gitlab-url", below.baseURL(), "--knowledge-api-url",
                 api.baseURL(), "--repository-path", "group/sub/my.project", "--branch",
                 "feature/x", "--gitlab-token", "t"},
                {{"VELMORA_TOKEN", "v"}});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(logMessages(run.out), ::testing::Contains("Using specified branch: feature/x"));

  // The server's path stays in front of the API path, and the whole project path becomes one
  // segment, its dot included.
  const std::string project = "/gitlab/api/v4/projects/group%2Fsub%2Fmy%2Eproject";
  std::vector<std::string> sent;
  for (const auto& call : below.calls()) {
    sent.push_back(call.request.path + (call.request.query.empty() ? "" : "?") +
                   call.request.query);
  }
  EXPECT_THAT(sent, ElementsAreArray({
                        project,
                        project,
                        std::string("/gitlab/api/v4/projects/9/repository/tree?per_page=100&"
                                    "ref=feature%2Fx"),
                        project,
                        std::string("/gitlab/api/v4/projects/9/repository/tree?path=docs&"
                                    "per_page=100&ref=feature%2Fx"),
                        project,
                        std::string("/gitlab/api/v4/projects/9/repository/files/"
                                    "docs%2Fa%20b%2Emd?ref=feature%2Fx"),
                        std::string("/gitlab/api/v4/projects/9/repository/commits/"
                                    "e83c5163316f89bfbde7"),
                    }));
  auto documents = uploadedDocuments(api);
  ASSERT_EQ(documents.size(), 1u);
  // The link shows branch and file path unescaped, slash and blank included, unlike the requests.
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(
      documents[0],
      (Document{"my.project",
                "https://gitlab.example.com/group/sub/my.project/-/blob/feature/x/docs/a b.md",
                "a b.md", "text/plain", "2024-01-02T03:04:05Z", "blanks"}));
}

// Four projects fail in one run for four different replies or reasons. Each failure ends only its
// own repository, so all four are started and all four are named in the last line.
TEST_F(GitLabUploadTest, AFailedProjectLookupFailsTheRepositoryWithGitLabsText) {
  // This project does exist, yet gets the same 401 as the missing one: the token is refused before
  // it matters whether the project is there.
  gitlab.addProject("group/my.project", projectRecord(8, "x", "group/my.project", "main"));
  gitlab.addProject("group/empty", projectRecord(9, "Empty", "group/empty", ""));
  gitlab.setHandler([](const GitLabCall& call) -> std::optional<GitLabReply> {
    if (call.route == "projects/group%2Fblank") {
      // The body is a single blank. The expected message ends right after "403", so a body without
      // text adds nothing, not even a trailing blank.
      return GitLabReply{403, " "};
    }
    if (call.route == "projects/group%2Fempty") {
      // Answers 200 in spite of the wrong token, so that this project gets past the lookup and
      // fails later, for want of a default branch. "--branch dev" does not help it.
      return GitLabReply{200, projectRecord(9, "Empty", "group/empty", "").dump()};
    }
    return std::nullopt;  // the token is wrong: 401, or 404 for a project that is not there
  });
  RunResult run =
      kbpush({"--repository-path", "group/missing,group/my.project,group/blank,group/empty",
              "--clean", "--branch", "dev"},
             "wrong-token");
  EXPECT_EQ(run.exitCode, 1);
  // Messages show the project path with its slash and dot as typed, while the routes in the
  // handler above carry it escaped.
  const std::string url = root() + "projects/";
  EXPECT_THAT(
      logMessages(run.out),
      ElementsAreArray({
          "Using Knowledge API base URL: " + api.baseURL(),
          std::string("Processing repository 1 of 4: group/missing"),
          std::string("Starting GitLab uploader for repository: group/missing"),
          std::string("Error processing repository group/missing: failed to get project "
                      "group/missing: GET ") +
              url + "group/missing: 401 {message: 401 Unauthorized}",
          std::string("Processing repository 2 of 4: group/my.project"),
          std::string("Starting GitLab uploader for repository: group/my.project"),
          std::string("Error processing repository group/my.project: failed to get project "
                      "group/my.project: GET ") +
              url + "group/my.project: 401 {message: 401 Unauthorized}",
          std::string("Processing repository 3 of 4: group/blank"),
          std::string("Starting GitLab uploader for repository: group/blank"),
          "Error processing repository group/blank: failed to get project group/blank: GET " + url +
              "group/blank: 403",
          std::string("Processing repository 4 of 4: group/empty"),
          std::string("Starting GitLab uploader for repository: group/empty"),
          std::string("Starting to traverse repository: group/empty"),
          std::string("Default branch: "),
          std::string("Using specified branch: dev"),
          std::string("Error processing repository group/empty: project group/empty has no "
                      "default branch configured"),
          std::string("Processing complete. Successfully processed: 0 repositories"),
          std::string("Failed to process 4 repositories: [group/missing group/my.project "
                      "group/blank group/empty]"),
      }));
  EXPECT_THAT(api.requests(), IsEmpty());  // no clearing for a project that failed first
  EXPECT_THAT(run.out, Not(HasSubstr("wrong-token")));

  // A project GitLab does not know.
  gitlab.setHandler(nullptr);
  run = kbpush({"--repository-path", "group/missing"});
  EXPECT_THAT(logMessages(run.out),
              ::testing::Contains("Error processing repository group/missing: failed to get "
                                  "project group/missing: 404 Not Found"));
}

// A listing that fails at the root ends the repository, while one that fails further down costs
// only that directory. The first project shows the one case, the second the other.
TEST_F(GitLabUploadTest, FailedListingsFailTheirLevelAfterTheirDiagnosticLines) {
  gitlab.addProject("acme/other", projectRecord(8, "Other", "acme/other", "main"));
  for (const char* path : {"a/1.txt", "c/3.txt", "top.txt"}) {
    gitlab.addFile(path, {.content = path});
  }
  // Its first page is fine, its second is not: none of it goes up.
  for (int i = 0; i < 150; ++i) {
    // With 100 entries to a page, 150 files make two pages, the second with 50.
    gitlab.addFile(fmt::format("b/{:03}.txt", i), {.content = "b"});
  }
  // Counts the lookups of acme/other. The first is for the repository, the second comes before the
  // root listing, the third before "a". The counter stands after the route test, so lookups of the
  // other project leave it alone.
  int lookups = 0;
  gitlab.setHandler([&](const GitLabCall& call) -> std::optional<GitLabReply> {
    const auto path = call.params.find("path");
    // The root is listed without a "path" parameter, so its absence singles out the root listing.
    if (call.route == "projects/7/repository/tree" && path == call.params.end()) {
      return GitLabReply{403, R"({"message":"403 Forbidden"})"};
    }
    // For acme/other: the lookup before listing "a", the second page of "b".
    if (call.route == "projects/acme%2Fother" && ++lookups == 3) {
      return GitLabReply{401, R"({"message":"401 Unauthorized"})"};
    }
    // The first page is requested without a "page" parameter. This therefore leaves the first page
    // to the model and spoils only the one that follows.
    if (call.route == "projects/8/repository/tree" && path != call.params.end() &&
        path->second == "b" && call.params.contains("page")) {
      // Status 200 and valid JSON, but an object where a list belongs, so only a check of the
      // shape can reject it.
      return GitLabReply{200, R"({"message":"not a list"})"};
    }
    return std::nullopt;
  });
  RunResult run = kbpush({"--repository-path", "acme/my-tools,acme/other", "--clean"});
  // One of the two repositories failed, and that is enough for exit code 1 although the other one
  // was processed.
  EXPECT_EQ(run.exitCode, 1);
  const std::string url = root() + "projects/";
  // No line for any file in "b" appears, not even for the 100 of its good first page: a listing is
  // complete before its entries are handled. "a" has no diagnostic lines because its lookup failed
  // and no listing was attempted. The bucket is cleared once in a run, so the second project skips
  // it.
  EXPECT_THAT(
      logMessages(run.out),
      ElementsAreArray({
          "Using Knowledge API base URL: " + api.baseURL(),
          std::string("Processing repository 1 of 2: acme/my-tools"),
          std::string("Starting GitLab uploader for repository: acme/my-tools"),
          std::string("Starting to traverse repository: acme/my-tools"),
          std::string("Default branch: main"),
          std::string("Using default branch: main"),
          std::string("Clearing knowledge bucket for project: My Tools"),
          std::string("Knowledge bucket cleared for project: My Tools"),
          std::string("GitLab API response status: 403"),
          std::string("Attempted to list tree for project ID: 7, path: '<root>', ref: 'main'"),
          "Error processing repository acme/my-tools: failed to list tree for path <root>: GET " +
              url + "7/repository/tree: 403 {message: 403 Forbidden}",
          std::string("Processing repository 2 of 2: acme/other"),
          std::string("Starting GitLab uploader for repository: acme/other"),
          std::string("Starting to traverse repository: acme/other"),
          std::string("Default branch: main"),
          std::string("Using default branch: main"),
          std::string("Skipping knowledge bucket clearing for project: Other (already cleared "
                      "in this run)"),
          "Failed to traverse directory a: failed to get project: GET " + url +
              "acme/other: 401 {message: 401 Unauthorized}",
          std::string("GitLab API response status: 200"),
          std::string("Attempted to list tree for project ID: 8, path: 'b', ref: 'main'"),
          std::string("Failed to traverse directory b: failed to list tree for path b: tree "
                      "listing is not a list: {\"message\":\"not a list\"}"),
          std::string("Successfully uploaded: c/3.txt"),
          std::string("Successfully uploaded: top.txt"),
          std::string("Successfully processed repository: acme/other"),
          std::string("Processing complete. Successfully processed: 1 repositories"),
          std::string("Failed to process 1 repositories: [acme/my-tools]"),
      }));
}

// Each reply here has status 200 and fails only on its content. A bad project record ends the
// repository, a bad file record the file, and a bad commit record only the date.
TEST_F(GitLabUploadTest, RepliesOfTheWrongShapeFailOnlyTheirOwnLevel) {
  gitlab.addProject("acme/text-id", projectRecord(9, "x", "acme/text-id", "main"));
  gitlab.addCommit("c1", "2024-05-01T10:20:30Z");
  for (const char* path : {"broken.txt", "number.txt", "undated.txt", "fine.txt"}) {
    gitlab.addFile(path, {.content = path, .lastCommitID = "c1"});
  }
  gitlab.setHandler([](const GitLabCall& call) -> std::optional<GitLabReply> {
    const std::string files = "projects/7/repository/files/";
    if (call.route == "projects/acme%2Ftext-id") {
      // The ID is a text holding a number. It is not converted, and the repository is refused.
      return GitLabReply{200, R"({"id":"9","name":"x","default_branch":"main"})"};
    }
    if (call.route == files + "broken%2Etxt") {
      // Breaks off after the colon, so the body does not parse at all, unlike the next one, which
      // parses but has a number for its content.
      return GitLabReply{200, R"({"encoding":"base64","content":)"};
    }
    if (call.route == files + "number%2Etxt") {
      return GitLabReply{200, R"({"encoding":"base64","content":12})"};
    }
    if (call.route == files + "undated%2Etxt") {
      // This file is good and has no encoding, so its content is kept as it is. It names a commit
      // whose reply is a list, and so ends up with the time of the run.
      return GitLabReply{200, R"({"content":"kept","last_commit_id":"odd"})"};
    }
    if (call.route == "projects/7/repository/commits/odd") {
      return GitLabReply{200, R"(["not", "a", "commit"])"};
    }
    return std::nullopt;
  });
  const auto from = unixNow();
  // The broken project goes first, so the run also has to show that it moves on to the next one.
  RunResult run = kbpush({"--repository-path", "acme/text-id,acme/my-tools"});
  const auto to = unixNow();
  EXPECT_EQ(run.exitCode, 1);
  auto messages = logMessages(run.out);
  EXPECT_THAT(messages,
              ::testing::Contains("Error processing repository acme/text-id: failed to get project "
                                  "acme/text-id: reply field \"id\" is not an integer: \"9\""));
  // Only the start is compared, since the rest of the line is the parser's own description of the
  // error.
  EXPECT_THAT(messages, ::testing::Contains(::testing::StartsWith(
                            "Failed to process file broken.txt: failed to get file content for "
                            "broken.txt: invalid JSON in reply: ")));
  EXPECT_THAT(messages, ::testing::Contains(
                            "Failed to process file number.txt: failed to get file content for "
                            "number.txt: reply field \"content\" is a number, not a text"));
  EXPECT_THAT(messages, ::testing::Contains("Successfully processed repository: acme/my-tools"));
  auto documents = uploadedDocuments(api);
  // Two of the four files survive. fine.txt comes before undated.txt in the listing, which fixes
  // their places in the checks below.
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[0].content, "fine.txt");
  EXPECT_EQ(documents[0].lastUpdateTime, "2024-05-01T10:20:30Z");
  EXPECT_EQ(documents[1].content, "kept");
  EXPECT_TRUE(isTimeOfRun(documents[1].lastUpdateTime, from, to));
}

TEST_F(GitLabUploadTest, EntriesThatWouldWalkADirectoryAgainFailThatEntry) {
  // The second reply is given for any directory, whatever its path. If an entry in it were walked
  // instead of refused, the same listing would come back again and the walk would not end.
  gitlab.setHandler([](const GitLabCall& call) -> std::optional<GitLabReply> {
    if (call.route == "projects/7/repository/tree" && !call.params.contains("path")) {
      return GitLabReply{200, R"([{"type":"tree","path":""},{"type":"tree","path":"docs"},
                                  {"type":"blob","path":"top.txt"}])"};
    }
    if (call.route == "projects/7/repository/tree") {
      // "docs" names the listed directory itself, "docsx" merely starts with the same letters, and
      // "other" lies elsewhere. The second is the reason the test for "below" has to include the
      // slash.
      return GitLabReply{200, R"([{"type":"tree","path":"docs"},{"type":"tree","path":"docsx"},
                                  {"type":"tree","path":"other"},{"type":"blob","path":"docs/a.txt"}])"};
    }
    return std::nullopt;
  });
  gitlab.addFile("top.txt", {.content = "top"});
  gitlab.addFile("docs/a.txt", {.content = "a"});
  RunResult run = kbpush({"--repository-path", "acme/my-tools"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  auto messages = logMessages(run.out);
  // Cuts off the seven lines before the walk, from the base URL to the bucket line, and the two
  // closing lines.
  const std::vector<std::string> walk(messages.begin() + 7, messages.end() - 2);
  // The first line has nothing between "directory" and the colon because the path it reports is
  // empty. A refused entry does not stop its neighbours: docs/a.txt is listed after three of them
  // and still goes up.
  EXPECT_THAT(walk, ElementsAreArray({
                        "Failed to traverse directory : tree entry has an empty path",
                        "Failed to traverse directory docs: tree entry \"docs\" is not below the "
                        "directory \"docs\" that lists it",
                        "Failed to traverse directory docsx: tree entry \"docsx\" is not below the "
                        "directory \"docs\" that lists it",
                        "Failed to traverse directory other: tree entry \"other\" is not below the "
                        "directory \"docs\" that lists it",
                        "Successfully uploaded: docs/a.txt",
                        "Successfully uploaded: top.txt",
                    }));
}

// A few hundred files, 250 of them in one directory, arrive whole whether or
// not GitLab says where the next page is.
TEST_F(GitLabUploadTest, ListsEveryPageOfALargeDirectory) {
  // One commit dates all 300 files.
  gitlab.addCommit("c1", "2023-12-31T23:59:59+01:00");
  std::vector<std::string> paths;
  for (int i = 0; i < 50; ++i) {
    // The padded numbers keep the order of names equal to the order of numbers. The paths can thus
    // serve as the expected order of log and documents too.
    paths.push_back(fmt::format("docs/d{:02}.md", i));
  }
  for (int i = 0; i < 250; ++i) {
    // 250 files at 100 to a page need three pages, of 100, 100 and 50.
    paths.push_back(fmt::format("many/f{:03}.txt", i));
  }
  for (const auto& path : paths) {
    gitlab.addFile(path, {.content = "content of " + path, .lastCommitID = "c1"});
  }
  // In the second pass the replies no longer name the next page, so the client has to work out for
  // itself that there is one.
  for (const bool nextPageHeader : {true, false}) {
    SCOPED_TRACE(nextPageHeader);
    gitlab.setNextPageHeader(nextPageHeader);
    // Only the Knowledge API is cleared between the passes. The calls recorded by the GitLab fake
    // add up, and the check after the loop counts on that.
    api.clear();
    RunResult run = kbpush({"--repository-path", "acme/my-tools"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

    auto messages = logMessages(run.out);
    // Nine lines frame the walk, seven before and two after. With fewer, the iterators in the next
    // statement would cross, so the test stops here.
    ASSERT_GT(messages.size(), 9u);
    const std::vector<std::string> walk(messages.begin() + 7, messages.end() - 2);
    std::vector<std::string> expectedLog;
    std::vector<Document> expectedDocuments;
    for (const auto& path : paths) {
      expectedLog.push_back("Successfully uploaded: " + path);
      // The title starts after the first slash, which is enough because each path here has exactly
      // one.
      expectedDocuments.push_back({"My Tools",
                                   "https://gitlab.example.com/acme/my-tools/-/blob/main/" + path,
                                   path.substr(path.find('/') + 1), "text/plain",
                                   "2023-12-31T23:59:59+01:00", "content of " + path});
    }
    EXPECT_THAT(walk, ElementsAreArray(expectedLog));
    EXPECT_THAT(uploadedDocuments(api), ElementsAreArray(expectedDocuments));
  }
  std::vector<std::string> listings;
  for (const auto& call : gitlab.calls()) {
    // Leaves the listings of "many" alone. at() would throw for the root listing, which has no
    // path, so contains() has to come first.
    if (isListing(call) && call.params.contains("path") && call.params.at("path") == "many") {
      listings.push_back(call.request.query);
    }
  }
  // The first page goes without a number. There is no fourth request, so the client stops after
  // the short page whether or not the header is sent.
  const std::vector<std::string> pages = {"path=many&per_page=100&ref=main",
                                          "page=2&path=many&per_page=100&ref=main",
                                          "page=3&path=many&per_page=100&ref=main"};
  // Both passes are expected to send the same three requests, one set after the other.
  std::vector<std::string> twice = pages;
  twice.insert(twice.end(), pages.begin(), pages.end());
  EXPECT_THAT(listings, ElementsAreArray(twice));
}

TEST_F(GitLabUploadTest, ALargeFileArrivesWhole) {
  // 20 * 1024 * 1024 is 20,971,520 bytes, all of which pass through one file reply and one upload.
  std::string content(20 * 1024 * 1024, '\0');
  std::uint32_t state = 12345;
  for (auto& byte : content) {
    // The same seed on each run makes a failure repeatable. The arithmetic wraps at 32 bits, and
    // the next line takes the top byte, whose pattern repeats far later than that of the low bits.
    state = state * 1103515245 + 12345;
    byte = static_cast<char>(state >> 24);
  }
  gitlab.addFile("data/large.txt", {.content = content});
  RunResult run = kbpush({"--repository-path", "acme/my-tools"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  auto documents = uploadedDocuments(api);
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].content.size(), content.size());
  // Compared under EXPECT_TRUE so that a mismatch does not print both contents.
  EXPECT_TRUE(documents[0].content == content);
}

// The one test that waits for real: a server error is retried after
// 0.7 to 0.9 seconds and the file still arrives.
TEST_F(GitLabUploadTest, AServerErrorIsRetriedAndTheFileArrives) {
  gitlab.addFile("retry.txt", {.content = "second time lucky"});
  // The handler holds this by reference and counts only requests for the file, because the route
  // is tested first. The first of them gets the 502 and the next falls through to the model.
  int fileRequests = 0;
  gitlab.setHandler([&](const GitLabCall& call) -> std::optional<GitLabReply> {
    if (call.route.ends_with("/files/retry%2Etxt") && ++fileRequests == 1) {
      return GitLabReply{502, "<html>Bad Gateway</html>"};
    }
    return std::nullopt;
  });
  RunResult run = kbpush({"--repository-path", "acme/my-tools"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // One failed request and one retry. A third would mean that the client went on after its
  // success.
  EXPECT_EQ(fileRequests, 2);
  EXPECT_THAT(logMessages(run.out), ::testing::Contains("Successfully uploaded: retry.txt"));
  ASSERT_EQ(uploadedDocuments(api).size(), 1u);
  EXPECT_EQ(uploadedDocuments(api)[0].content, "second time lucky");
}

}  // namespace
}  // namespace kbpush::e2e
