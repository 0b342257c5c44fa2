// Uploads real git repositories with the built kbpush against a recording
// Knowledge API on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "e2e/e2e_support.h"
#include "fakes/fake_knowledge_api.h"

namespace kbpush::e2e {
namespace {

using fakes::CannedReply;
using fakes::FakeKnowledgeAPI;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

struct Document {
  std::string subunitId, sourceUri, title, mediaType, lastUpdateTime, content;
};

std::vector<Document> uploadedDocuments(const FakeKnowledgeAPI& api) {
  std::vector<Document> documents;
  for (const auto& request : api.requests("POST /api/v2/documents")) {
    auto json = nlohmann::ordered_json::parse(request.body);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) {
      keys.push_back(item.key());
    }
    EXPECT_THAT(keys, ElementsAreArray({"subunitId", "sourceUri", "title", "mediaType",
                                        "lastUpdateTime", "content"}));
    documents.push_back({json["subunitId"], json["sourceUri"], json["title"], json["mediaType"],
                         json["lastUpdateTime"],
                         base::base64Decode(json["content"].get<std::string>()).value_or("<bad>")});
  }
  return documents;
}

const Document* findDocument(const std::vector<Document>& documents, const std::string& title) {
  for (const auto& document : documents) {
    if (document.title == title) {
      return &document;
    }
  }
  return nullptr;
}

std::vector<std::string> gitPaths(GitRepo& repo, const std::string& ref = "HEAD") {
  std::string listing = repo.git({"ls-tree", "-r", "-z", "--name-only", ref});
  std::vector<std::string> paths;
  for (size_t start = 0, end; (end = listing.find('\0', start)) != std::string::npos;
       start = end + 1) {
    paths.push_back(listing.substr(start, end - start));
  }
  return paths;
}

class LocalUploadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(api.ok()); }

  RunResult kbpush(std::vector<std::string> args,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("VELMORA_TOKEN", "velmora-secret");
    env.emplace_back("TZ", "UTC");
    return runBinary(KBPUSH_BINARY, args, env);
  }

  TempDir tmp;
  FakeKnowledgeAPI api;
};

TEST_F(LocalUploadTest, UploadsEveryKeptFileWithExactDocumentsAndLog) {
  GitRepo repo(tmp.path() / "project");
  repo.git({"remote", "add", "origin", "https://ci-token:SECRET@host.example/group/project.git"});
  repo.write("docs/a b.md", "# blanks\n");
  repo.write("docs/a&b.txt", "abc");
  repo.write("caf\xC3\xA9 #1.txt", "accent");
  repo.write("line\nbreak.txt", "newline in the name");
  repo.write("empty.txt", "");
  repo.write("logo.png", "\x89PNG");
  repo.write("build/out.c", "int x;");
  repo.write("sub/keep.c", "int main() {}\n");
  repo.commit("first", "2024-05-01T10:20:30+02:00");
  repo.write("docs/a b.md", "# changed later\n");
  repo.commit("second", "2024-06-02T08:00:00-05:30");
  repo.write("uncommitted.txt", "never uploaded");

  // A subdirectory of the working copy uploads the whole repository.
  const std::string path = (repo.dir() / "sub").string();
  RunResult run = kbpush({"--platform", "local", "--repository-path", path, "--knowledge-api-url",
                          api.baseURL() + "/"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");

  std::vector<std::string> expected = {
      "Using Knowledge API base URL: " + api.baseURL() + "/",
      "Processing repository 1 of 1: " + path,
      "Starting local uploader for repository path: " + path,
      "Starting to traverse local repository: " + repo.dir().string(),
      "Using git ref: HEAD",
      "Using source base URI: https://host.example/group/project",
      "Skipping knowledge bucket clearing for project: project (--clean flag not set)",
  };
  for (const auto& file : gitPaths(repo)) {
    bool skipped = file == "logo.png" || file == "build/out.c";
    // A line break in a name is written escaped, so the line stays one line.
    const std::string shown = file == "line\nbreak.txt" ? "line\\nbreak.txt" : file;
    expected.push_back((skipped ? "Skipping file: " : "Successfully uploaded: ") + shown);
  }
  expected.push_back("Successfully processed repository: " + path);
  expected.push_back("Processing complete. Successfully processed: 1 repositories");
  EXPECT_THAT(logMessages(run.out), ElementsAreArray(expected));

  auto documents = uploadedDocuments(api);
  ASSERT_EQ(documents.size(), 6u);
  const Document* blanks = findDocument(documents, "a b.md");
  ASSERT_NE(blanks, nullptr);
  EXPECT_EQ(blanks->subunitId, "project");
  EXPECT_EQ(blanks->sourceUri, "https://host.example/group/project/blob/HEAD/docs/a%20b.md");
  EXPECT_EQ(blanks->mediaType, "text/plain");
  EXPECT_EQ(blanks->lastUpdateTime, "2024-06-02T08:00:00-05:30");
  EXPECT_EQ(blanks->content, "# changed later\n");

  const Document* amp = findDocument(documents, "a&b.txt");
  ASSERT_NE(amp, nullptr);
  EXPECT_EQ(amp->lastUpdateTime, "2024-05-01T10:20:30+02:00");
  EXPECT_EQ(amp->content, "abc");
  EXPECT_EQ(findDocument(documents, "caf\xC3\xA9 #1.txt")->sourceUri,
            "https://host.example/group/project/blob/HEAD/caf%C3%A9%20%231.txt");
  EXPECT_EQ(findDocument(documents, "line\nbreak.txt")->content, "newline in the name");
  EXPECT_EQ(findDocument(documents, "empty.txt")->content, "");
  EXPECT_EQ(findDocument(documents, "uncommitted.txt"), nullptr);

  // The origin's credentials never leave the machine.
  EXPECT_THAT(run.out, Not(HasSubstr("SECRET")));
  for (const auto& request : api.requests()) {
    EXPECT_THAT(request.body, Not(HasSubstr("SECRET")));
    EXPECT_THAT(request.body, Not(HasSubstr("ci-token")));
  }
  EXPECT_THAT(run.out, Not(HasSubstr("velmora-secret")));
}

TEST_F(LocalUploadTest, DatesPatternLikeNamesByTheirOwnCommits) {
  GitRepo repo(tmp.path() / "patterns");
  repo.write("a[1].txt", "bracket");
  repo.write("*.md", "star");
  repo.write(":notes", "colon");
  repo.commit("names", "2024-01-01T00:00:00+01:00");
  // Read as patterns, these would match the newer files and take their date.
  repo.write("a1.txt", "plain");
  repo.write("x.md", "markdown");
  repo.commit("later", "2025-03-04T05:06:07Z");

  RunResult run = kbpush({"--platform", "local", "--repository-path", repo.dir().string(),
                          "--knowledge-api-url", api.baseURL()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  auto documents = uploadedDocuments(api);
  ASSERT_EQ(documents.size(), 5u);
  for (const char* name : {"a[1].txt", "*.md", ":notes"}) {
    const Document* document = findDocument(documents, name);
    ASSERT_NE(document, nullptr) << name;
    EXPECT_EQ(document->lastUpdateTime, "2024-01-01T00:00:00+01:00") << name;
    // No link base: the link is the bare path.
    EXPECT_EQ(document->sourceUri, name);
  }
  EXPECT_EQ(findDocument(documents, ":notes")->content, "colon");
  EXPECT_EQ(findDocument(documents, "a1.txt")->lastUpdateTime, "2025-03-04T05:06:07Z");
  EXPECT_THAT(logMessages(run.out), Not(Contains(HasSubstr("Using source base URI"))));
}

TEST_F(LocalUploadTest, BranchAndGivenSourceBaseURIShapeTheLinks) {
  GitRepo repo(tmp.path() / "branches");
  repo.git({"remote", "add", "origin", "git@host.example:group/ignored.git"});
  repo.write("main.txt", "on main");
  repo.commit("main", "2024-02-02T02:02:02+00:00");
  repo.git({"checkout", "-q", "-b", "feature/x"});
  repo.write("docs/a b.md", "on the branch");
  repo.commit("branch", "2024-03-03T03:03:03+03:00");
  repo.git({"checkout", "-q", "main"});

  RunResult run = kbpush({"--platform", "local", "--repository-path", repo.dir().string(),
                          "--branch", "feature/x", "--knowledge-api-url", api.baseURL()},
                         {{"SOURCE_BASE_URI", "  https://HOST/GROUP/PROJECT  "}});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  auto messages = logMessages(run.out);
  EXPECT_THAT(messages, Contains("Using git ref: feature/x"));
  EXPECT_THAT(messages, Contains("Using source base URI: https://HOST/GROUP/PROJECT"));
  auto documents = uploadedDocuments(api);
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(findDocument(documents, "a b.md")->sourceUri,
            "https://HOST/GROUP/PROJECT/blob/feature%2Fx/docs/a%20b.md");
  EXPECT_EQ(findDocument(documents, "main.txt")->lastUpdateTime, "2024-02-02T02:02:02Z");
}

TEST_F(LocalUploadTest, RepositoryLevelFailures) {
  GitRepo repo(tmp.path() / "repo");
  repo.write("a.txt", "a");
  repo.commit("one", "2024-01-01T00:00:00Z");
  const std::string outside = (tmp.path() / "plain").string();
  std::filesystem::create_directories(outside);

  RunResult run =
      kbpush({"--platform", "LOCAL", "--clean", "--branch", "nope", "--repository-path",
              repo.dir().string() + "," + outside, "--knowledge-api-url", api.baseURL()});
  EXPECT_EQ(run.exitCode, 1);
  auto messages = logMessages(run.out);
  // The bucket is cleared, then the listing fails and nothing is uploaded.
  EXPECT_THAT(messages, Contains("Clearing knowledge bucket for project: repo"));
  EXPECT_THAT(messages, Contains("Knowledge bucket cleared for project: repo"));
  EXPECT_THAT(messages, Contains(::testing::StartsWith(
                            "Error processing repository " + repo.dir().string() +
                            ": failed to list files for ref nope: git ls-tree -r -z --name-only "
                            "nope failed: exit status 128: fatal: ")));
  EXPECT_THAT(messages,
              Contains(::testing::StartsWith(
                  "Error creating uploader for repository " + outside +
                  ": repository path must be inside a git repository: git rev-parse "
                  "--show-toplevel failed: exit status 128: fatal: not a git repository")));
  EXPECT_THAT(messages, Contains("Failed to process 2 repositories: [" + repo.dir().string() + " " +
                                 outside + "]"));
  EXPECT_EQ(api.requests("POST /api/v2/documents").size(), 0u);
  EXPECT_EQ(api.requests("DELETE /api/all-documents").size(), 1u);
  EXPECT_THAT(run.err, HasSubstr("Error: failed to process 2 out of 2 repositories\n"));
}

TEST_F(LocalUploadTest, FileFailuresAreLoggedAndTheWalkGoesOn) {
  GitRepo repo(tmp.path() / "walk");
  repo.write("a.txt", "a");
  repo.write("b.txt", "b");
  repo.write("c.txt", "c");
  repo.commit("one", "2024-01-01T00:00:00Z");
  api.setHandler([](const fakes::RecordedRequest& request) -> std::optional<CannedReply> {
    if (request.body.find("\"title\":\"b.txt\"") != std::string::npos) {
      return CannedReply{500, "storage full"};
    }
    return std::nullopt;
  });
  RunResult run = kbpush({"--platform", "local", "--repository-path", repo.dir().string(),
                          "--knowledge-api-url", api.baseURL()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  auto messages = logMessages(run.out);
  EXPECT_THAT(
      messages,
      Contains("Failed to process file b.txt: upload failed with status 500: storage full"));
  EXPECT_THAT(messages, Contains("Successfully uploaded: c.txt"));
}

TEST_F(LocalUploadTest, ARepositoryWhoseEveryUploadFailedFails) {
  GitRepo repo(tmp.path() / "refused");
  repo.write("a.txt", "a");
  repo.write("b.txt", "b");
  repo.write("logo.png", "not uploaded");
  repo.commit("one", "2024-01-01T00:00:00Z");
  GitRepo empty(tmp.path() / "only-images");
  empty.write("logo.png", "skipped");
  empty.commit("one", "2024-01-01T00:00:00Z");
  api.setReply("POST /api/v2/documents", {401, R"({"error":"bad token"})"});

  RunResult run = kbpush({"--platform", "local", "--repository-path",
                          repo.dir().string() + "," + empty.dir().string(), "--knowledge-api-url",
                          api.baseURL()});
  EXPECT_EQ(run.exitCode, 1);
  auto messages = logMessages(run.out);
  EXPECT_THAT(messages, Contains("Error processing repository " + repo.dir().string() +
                                 ": failed to upload any of 2 files: upload failed with status "
                                 "401: {\"error\":\"bad token\"}"));
  // Nothing to upload is not a failure.
  EXPECT_THAT(messages, Contains("Successfully processed repository: " + empty.dir().string()));
  EXPECT_THAT(run.err, HasSubstr("Error: failed to process 1 out of 2 repositories\n"));
}

// Content that cannot be read fails each kept file before its upload, and
// a repository that uploaded none of its files fails with them.
TEST_F(LocalUploadTest, FilesThatCannotBeReadFailTheRepository) {
  GitRepo repo(tmp.path() / "lost-blobs");
  repo.write("a.txt", "a");
  repo.write("b.txt", "b");
  repo.commit("one", "2024-01-01T00:00:00Z");
  for (const char* path : {"a.txt", "b.txt"}) {
    const std::string oid = repo.git({"rev-parse", std::string("HEAD:") + path});
    std::filesystem::remove(repo.dir() / ".git/objects" / oid.substr(0, 2) / oid.substr(2, 38));
  }
  const RunResult run = kbpush({"--platform", "local", "--repository-path", repo.dir().string(),
                                "--knowledge-api-url", api.baseURL()});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_THAT(logMessages(run.out),
              Contains("Error processing repository " + repo.dir().string() +
                       ": failed to upload any of 2 files: failed to get file content for b.txt: "
                       "git show HEAD:b.txt failed: exit status 128: fatal: bad object "
                       "HEAD:b.txt"));
  EXPECT_TRUE(api.requests("POST /api/v2/documents").empty());
}

TEST_F(LocalUploadTest, AFileNameCannotForgeALogLine) {
  GitRepo repo(tmp.path() / "forge");
  const std::string forged =
      "x\n2026/12/16 01:00:00 run_handler.cpp:96: Successfully processed repository: forged";
  repo.write(forged + ".txt", "x");
  repo.write("skip\r\x1b[2K.png", "x");
  repo.commit("one", "2024-01-01T00:00:00Z");
  RunResult run = kbpush({"--platform", "local", "--repository-path", repo.dir().string(),
                          "--knowledge-api-url", api.baseURL()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("\n2026/12/16 01:00:00 run_handler.cpp:96")));
  auto messages = logMessages(run.out);
  EXPECT_THAT(messages, Contains("Successfully uploaded: x\\n2026/12/16 01:00:00 "
                                 "run_handler.cpp:96: Successfully processed repository: "
                                 "forged.txt"));
  EXPECT_THAT(messages, Contains("Skipping file: skip\\r\\x1b[2K.png"));
  // The document itself keeps the name as it is.
  auto documents = uploadedDocuments(api);
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].sourceUri, forged + ".txt");
}

// Whatever brings a control character in (the working copy's name, a file
// name inside git's command, git's own words, a value typed on the command
// line), every log and error line stays one line.
TEST_F(LocalUploadTest, EveryLogAndErrorLineIsOneLine) {
  GitRepo repo(tmp.path() / "work\ncopy");
  repo.write("a.txt", "a");
  repo.commit("one", "2024-01-01T00:00:00Z");
  // A submodule whose commit is not here: reading it fails, and git's
  // command in the message names the path with its BEL.
  repo.git({"update-index", "--add", "--cacheinfo",
            "160000,1111111111111111111111111111111111111111,mod\aule"});
  repo.git({"commit", "-q", "-m", "submodule"});

  RunResult run =
      kbpush({"--platform", "local", "--repository-path",
              repo.dir().string() + ",missing\x7f\x1b[2K", "--knowledge-api-url", api.baseURL()});
  EXPECT_EQ(run.exitCode, 1);
  for (const char control : {'\a', '\x1b', '\x7f', '\r'}) {
    EXPECT_EQ(run.out.find(control), std::string::npos) << static_cast<int>(control);
    EXPECT_EQ(run.err.find(control), std::string::npos) << static_cast<int>(control);
  }
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_THAT(line,
                ::testing::MatchesRegex(
                    "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^ ]+:[0-9]+: .*"));
  }
  const std::string shownDir = tmp.str() + "/work\\ncopy";
  auto messages = logMessages(run.out);
  EXPECT_THAT(messages, Contains("Successfully processed repository: " + shownDir));
  EXPECT_THAT(messages, Contains(::testing::AllOf(HasSubstr("Failed to process file mod\\x07ule: "),
                                                  HasSubstr("git show HEAD:mod\\x07ule failed"))));
  EXPECT_THAT(messages, Contains(HasSubstr("missing\\x7f\\x1b[2K")));

  RunResult typed = kbpush({"--pla\ntform", "local"});
  EXPECT_EQ(typed.exitCode, 1);
  EXPECT_THAT(typed.err, HasSubstr("Error: unknown flag: --pla\\ntform\n"));
  EXPECT_THAT(typed.err, Not(HasSubstr("--pla\ntform")));
}

// A repository of a few hundred kilobytes whose trees name ten billion
// files: the listing stops at its bound and fails the repository, where
// holding all of it would take the machine's memory first.
TEST_F(LocalUploadTest, AListingWithoutEndFailsTheRepository) {
  const std::string bomb = (tmp.path() / "bomb").string();
  RunResult made =
      runBinary("/bin/bash", {KBPUSH_TEST_FIXTURES "/make_git_bomb.sh", bomb, "10", "10", "8"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // Capped, a run that held the listing would end soon without the bound
  // too; AddressSanitizer reserves more address space than any such cap.
#if defined(__SANITIZE_ADDRESS__)
  const std::string cap;
#else
  const std::string cap = "ulimit -v 3000000; ";
#endif
  RunResult run = runBinary("/bin/bash",
                            {"-c", cap + "exec \"$0\" \"$@\"", KBPUSH_BINARY, "--platform", "local",
                             "--repository-path", bomb, "--knowledge-api-url", api.baseURL()},
                            {{"VELMORA_TOKEN", "velmora-secret"}, {"TZ", "UTC"}});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_THAT(logMessages(run.out),
              Contains("Error processing repository " + bomb +
                       ": failed to list files for ref HEAD: the tree lists more than 10000000 "
                       "paths, far more than any real repository"));
  EXPECT_TRUE(api.requests("POST /api/v2/documents").empty());
}

TEST_F(LocalUploadTest, CleanWithSeveralRepositoriesClearsOnce) {
  GitRepo first(tmp.path() / "first");
  first.write("a.txt", "a");
  first.commit("one", "2024-01-01T00:00:00Z");
  GitRepo second(tmp.path() / "second");
  second.write("b.txt", "b");
  second.commit("one", "2024-01-01T00:00:00Z");

  RunResult run = kbpush({"--platform", "local", "--clean", "--repository-path",
                          first.dir().string() + " , " + second.dir().string(),
                          "--knowledge-api-url", api.baseURL()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(api.requests("DELETE /api/all-documents").size(), 1u);
  EXPECT_EQ(api.requests("POST /api/v2/documents").size(), 2u);
  EXPECT_THAT(
      logMessages(run.out),
      Contains(
          "Skipping knowledge bucket clearing for project: second (already cleared in this run)"));
  // The delete comes before any upload.
  EXPECT_EQ(api.requests().front().method, "DELETE");
}

TEST_F(LocalUploadTest, AFewHundredFilesUploadExactly) {
  GitRepo repo(tmp.path() / "many");
  for (int i = 0; i < 300; ++i) {
    repo.write("dir" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".txt",
               "content of file " + std::to_string(i) + "\n");
  }
  repo.commit("many", "2024-07-08T09:10:11+09:00");
  RunResult run = kbpush({"--platform", "local", "--repository-path", repo.dir().string(),
                          "--knowledge-api-url", api.baseURL()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto documents = uploadedDocuments(api);
  ASSERT_EQ(documents.size(), 300u);
  auto paths = gitPaths(repo);
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(documents[i].sourceUri, paths[i]);
    std::string number = paths[i].substr(paths[i].find("file") + 4);
    number.resize(number.size() - 4);
    EXPECT_EQ(documents[i].content, "content of file " + number + "\n");
    EXPECT_EQ(documents[i].lastUpdateTime, "2024-07-08T09:10:11+09:00");
  }
  // One client per repository: the uploads share their connection.
  std::set<int> ports;
  for (const auto& request : api.requests()) {
    ports.insert(request.remotePort);
  }
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(LocalUploadTest, LooksUpTheBaseURLFromTheAccount) {
  FakeKnowledgeAPI account;
  ASSERT_TRUE(account.ok());
  const std::pair<std::string, std::string> accountURL{"KBPUSH_TEST_ACCOUNT_URL",
                                                       account.baseURL() + "/api/v1/accounts"};
  account.setReply("GET /api/v1/accounts",
                   CannedReply{200, R"({"docServerUrl":"  )" + api.baseURL() + R"(  "})"});
  GitRepo repo(tmp.path() / "looked");
  repo.write("a.txt", "a");
  repo.commit("one", "2024-01-01T00:00:00Z");
  RunResult run = runBinary(KBPUSH_LOOPBACK_BINARY,
                            {"--platform", "local", "--repository-path", repo.dir().string()},
                            {{"VELMORA_TOKEN", "tok"}, accountURL});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(logMessages(run.out)[0], "Using Knowledge API base URL: " + api.baseURL());
  EXPECT_EQ(api.requests("POST /api/v2/documents").size(), 1u);

  account.setReply("GET /api/v1/accounts", CannedReply{200, R"({"doc_server_url":"x"})"});
  run = runBinary(KBPUSH_LOOPBACK_BINARY,
                  {"--platform", "local", "--repository-path", repo.dir().string()},
                  {{"VELMORA_TOKEN", "tok"}, accountURL});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, ::testing::EndsWith(
                           "Error: failed to determine default knowledge-api-url: account response "
                           "did not include docServerUrl\n"));
}

}  // namespace
}  // namespace kbpush::e2e
