#include "sources/github/github.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_github_api.h"
#include "fakes/fake_knowledge_api.h"
#include "fakes/log_capture.h"

namespace kbpush::sources {
namespace {

using fakes::FakeGitHubAPI;
using fakes::FakeKnowledgeAPI;
using fakes::GitHubReply;
using fakes::LogCapture;
using fakes::RecordedRequest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kMay1 = "2024-05-01T10:20:30+02:00";

// Each uploaded document's path and JSON.
std::map<std::string, nlohmann::json> documents(const FakeKnowledgeAPI& api) {
  std::map<std::string, nlohmann::json> byPath;
  for (const auto& request : api.requests("POST /api/v2/documents")) {
    auto document = nlohmann::json::parse(request.body);
    byPath[document["title"]] = document;
  }
  return byPath;
}

struct Fixture {
  explicit Fixture(std::string root) : github(std::move(root)) {
    github.addFile("main", "a.txt", "alpha", kMay1);
    github.addFile("main", "docs/b.txt", "beta", "2024-06-02T08:00:00-05:30");
  }

  base::Status run(std::string baseURL) {
    Config config;
    config.Platform = "github";
    config.GitHubToken = "tok";
    config.GitHubBaseURL = std::move(baseURL);
    config.VelmoraToken = "velmora";
    config.KnowledgeAPIBaseURL = api.baseURL();
    config.RepositoryPath = "acme/tools";
    auto uploader =
        NewGitHubUploader(config, clearance, GitHubSettings{.publicAPIRoot = github.apiRoot()});
    if (!uploader) {
      return std::unexpected(uploader.error());
    }
    return (*uploader)->Run();
  }

  FakeGitHubAPI github;
  FakeKnowledgeAPI api;
  sources::BucketClearance clearance;
  LogCapture log;
};

TEST(GitHubUploader, WalksThePublicAPIRoot) {
  Fixture f("/");
  ASSERT_TRUE(f.github.ok() && f.api.ok());
  auto ran = f.run("");
  ASSERT_TRUE(ran) << ran.error().message();
  for (const auto& request : f.github.requests()) {
    EXPECT_THAT(request.path, StartsWith("/repos/acme/tools"));
  }
  EXPECT_THAT(f.log.messages(),
              ElementsAre("Starting GitHub uploader for repository: acme/tools",
                          "Starting to traverse repository: acme/tools", "Default branch: main",
                          "Using default branch: main",
                          "Skipping knowledge bucket clearing for project: tools (--clean flag not "
                          "set)",
                          "Successfully uploaded: a.txt", "Successfully uploaded: docs/b.txt"));
  const auto uploaded = documents(f.api);
  ASSERT_EQ(uploaded.size(), 2u);
  EXPECT_EQ(uploaded.at("b.txt")["sourceUri"],
            "https://github.example/acme/tools/blob/main/docs/b.txt");
  EXPECT_EQ(uploaded.at("b.txt")["lastUpdateTime"], "2024-06-02T08:00:00-05:30");
}

// A reply of the wrong shape fails the repository, the directory or the file
// it belongs to, says what was wrong, and the walk goes on past it.
TEST(GitHubUploader, MalformedRepliesFailAtTheirOwnLevel) {
  struct Case {
    // The end of the request path, or a part of it that ends with "/";
    // {docs} and {root} name those trees.
    std::string match;
    std::string body;
    std::string runError;   // start of Run's error; empty: Run succeeds
    std::string logLine{};  // a line the log holds
    bool aDatedNow = false;
  };
  const Case cases[] = {
      {"/repos/acme/tools", "[1,2]",
       "failed to get repository acme/tools: reply is a list, not an object"},
      {"/repos/acme/tools", R"({"name":7})",
       R"(failed to get repository acme/tools: reply field "name" is a number, not a text)"},
      {"/repos/acme/tools", R"({"name":)",
       "failed to get repository acme/tools: invalid JSON in reply: "},
      {"/git/ref/heads/main", R"({"object":"abc"})",
       R"(failed to get ref for branch main: reply field "object" is a text, not an object)"},
      {"/git/commits/", R"({"tree":{"sha":5}})",
       R"(failed to get commit: reply field "sha" is a number, not a text)"},
      {"{root}", R"({"tree":{"a":1}})",
       R"(failed to get tree for path : reply field "tree" is not a list)"},
      {"{docs}", R"({"tree":[{"path":"c.txt","type":"blob","sha":"1"},{"path":1,"type":"blob"}]})",
       "",
       R"(Failed to traverse directory docs: failed to get tree for path docs: tree entry 2: reply field "path" is a number, not a text)"},
      {"{docs}", R"({"tree":["c.txt"]})", "",
       "Failed to traverse directory docs: failed to get tree for path docs: tree entry 1: reply "
       "is a "
       "text, not an object"},
      {"/contents/a.txt", "[]", "",
       "Failed to process file a.txt: failed to decode content for a.txt: reply is a list, not an "
       "object"},
      {"/contents/a.txt", R"({"encoding":"gzip","content":"x"})", "",
       "Failed to process file a.txt: failed to decode content for a.txt: unsupported content "
       "encoding: gzip"},
      {"/contents/a.txt", R"({"encoding":5})", "",
       R"(Failed to process file a.txt: failed to decode content for a.txt: reply field "encoding" is a number, not a text)"},
      {"/contents/a.txt", "{\"encoding\":\"base64\",\"content\":\"YWxw\\naGE*\"}", "",
       "Failed to process file a.txt: failed to decode content for a.txt: illegal base64 data at "
       "input byte 8"},
      {"/contents/a.txt", R"({"encoding":"base64","content":null})", "",
       "Failed to process file a.txt: failed to decode content for a.txt: malformed response: "
       "base64 encoding of null content"},
      {"/contents/a.txt", R"({"content":"raw"})", "", "Successfully uploaded: a.txt"},
      {"/contents/a.txt", R"({"encoding":"","content":7})", "",
       R"(Failed to process file a.txt: failed to decode content for a.txt: reply field "content" is a number, not a text)"},
      {"/commits", R"({"message":"not a list"})", "", "Successfully uploaded: a.txt", true},
      {"/commits", R"([{"commit":{"committer":{"date":"yesterday"}}}])", "",
       "Successfully uploaded: a.txt", true},
      {"/commits", R"([{"commit":{"committer":"x"}}])", "", "Successfully uploaded: a.txt", true},
      {"/commits", R"({"oops")", "", "Successfully uploaded: a.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.match + " " + c.body);
    Fixture f("/api/v3/");
    ASSERT_TRUE(f.github.ok() && f.api.ok());
    std::string match = c.match;
    if (match == "{root}" || match == "{docs}") {
      match = "/git/trees/" + f.github.treeSHA("main", match == "{docs}" ? "docs" : "");
    }
    f.github.setHandler([&](const RecordedRequest& r) -> std::optional<GitHubReply> {
      if (r.path.ends_with(match) ||
          (match.ends_with('/') && r.path.find(match) != std::string::npos)) {
        return GitHubReply{200, c.body};
      }
      return std::nullopt;
    });
    auto ran = f.run(f.github.serverURL());
    if (c.runError.empty()) {
      ASSERT_TRUE(ran) << ran.error().message();
      EXPECT_THAT(f.log.messages(), Contains(c.logLine));
      const auto uploaded = documents(f.api);
      // The sibling directory or file is walked on.
      EXPECT_TRUE(uploaded.contains("a.txt") || uploaded.contains("b.txt"));
      if (uploaded.contains("a.txt")) {
        EXPECT_EQ(uploaded.at("a.txt")["lastUpdateTime"] != kMay1, c.aDatedNow);
      }
    } else {
      ASSERT_FALSE(ran);
      EXPECT_THAT(ran.error().message(), StartsWith(c.runError));
      EXPECT_THAT(f.log.messages(), Not(Contains(StartsWith("Successfully uploaded"))));
    }
  }
}

}  // namespace
}  // namespace kbpush::sources
