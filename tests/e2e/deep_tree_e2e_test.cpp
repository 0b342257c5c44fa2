// A hosted repository whose directories nest far deeper than any real one,
// walked by the built kbpush with a 1 MB stack: the walk fails the branch
// where it gets too deep, uploads what lies beside it, and finishes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e_support.h"
#include "fakes/fake_github_api.h"
#include "fakes/fake_gitlab_api.h"
#include "fakes/fake_knowledge_api.h"

namespace kbpush::e2e {
namespace {

using fakes::FakeGitHubAPI;
using fakes::FakeGitLabAPI;
using fakes::FakeGitLabFile;
using fakes::FakeKnowledgeAPI;
using fakes::GitHubReply;
using fakes::GitLabCall;
using fakes::GitLabReply;
using fakes::RecordedRequest;
using ::testing::Contains;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// How deep the servers below nest "deep/d/d/...": far past where a walk on
// the call stack would have overflowed a 1 MB stack.
constexpr int kServedDepth = 100000;

// kbpush under a 1 MB stack limit.
RunResult kbpushWithSmallStack(const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> shellArgs = {"-c", "ulimit -s 1024 && exec \"$@\"", "kbpush",
                                        KBPUSH_BINARY};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  return runBinary("/bin/bash", shellArgs, env);
}

// The path of the directory where the walk stops: "deep" and 4096 "/d".
std::string refusedPath() {
  std::string path = "deep";
  for (int i = 0; i < 4096; ++i) {
    path += "/d";
  }
  return path;
}

std::vector<std::string> uploadedTitles(const FakeKnowledgeAPI& api) {
  std::vector<std::string> titles;
  for (const auto& request : api.requests("POST /api/v2/documents")) {
    titles.push_back(nlohmann::json::parse(request.body)["title"]);
  }
  return titles;
}

TEST(DeepTreeTest, GitHubWalkEndsOnATreeNestedOneHundredThousandLevels) {
  FakeKnowledgeAPI api;
  FakeGitHubAPI github;
  ASSERT_TRUE(api.ok() && github.ok());
  github.addFile("main", "README.md", "# tools\n", "2024-05-01T10:20:30+02:00");
  github.addFile("main", "z.txt", "after the deep branch", "2024-05-01T10:20:30+02:00");
  const std::string rootTree = "/git/trees/" + github.treeSHA("main", "");
  github.setHandler([&](const RecordedRequest& request) -> std::optional<GitHubReply> {
    const auto at = request.path.find("/git/trees/deep-");
    if (at != std::string::npos) {
      const int level = std::stoi(request.path.substr(at + 16));
      nlohmann::json tree = nlohmann::json::array();
      if (level < kServedDepth) {
        tree.push_back(
            {{"path", "d"}, {"type", "tree"}, {"sha", fmt::format("deep-{}", level + 1)}});
      }
      return GitHubReply{.body = nlohmann::json{{"tree", tree}}.dump()};
    }
    if (request.path.ends_with(rootTree)) {
      GitHubReply reply = github.modelReply(request);
      auto body = nlohmann::json::parse(reply.body);
      body["tree"].insert(
          body["tree"].begin(),
          nlohmann::json::object({{"path", "deep"}, {"type", "tree"}, {"sha", "deep-1"}}));
      reply.body = body.dump();
      return reply;
    }
    return std::nullopt;
  });

  const RunResult run = kbpushWithSmallStack(
      {"--platform", "github", "--github-url", github.serverURL(), "--github-token", "gh-secret",
       "--knowledge-api-url", api.baseURL(), "--repository-path", "acme/tools"},
      {{"VELMORA_TOKEN", "velmora-secret"}});

  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(logMessages(run.out), Contains("Failed to traverse directory " + refusedPath() +
                                             ": directory lies more than 4096 levels deep"));
  EXPECT_THAT(uploadedTitles(api), UnorderedElementsAre("README.md", "z.txt"));
  EXPECT_EQ(github.requestsEndingWith("/git/trees/deep-4096").size(), 1u);
  EXPECT_TRUE(github.requestsEndingWith("/git/trees/deep-4097").empty());
}

TEST(DeepTreeTest, GitLabWalkEndsOnATreeNestedOneHundredThousandLevels) {
  FakeKnowledgeAPI api;
  FakeGitLabAPI gitlab;
  ASSERT_TRUE(api.ok() && gitlab.ok());
  gitlab.setToken("gl-secret");
  gitlab.addProject("acme/tools", {{"id", 7},
                                   {"name", "tools"},
                                   {"path_with_namespace", "acme/tools"},
                                   {"default_branch", "main"},
                                   {"web_url", "https://gitlab.example.com/acme/tools"}});
  gitlab.addDirectory("deep");
  gitlab.addFile("README.md", FakeGitLabFile{.content = "# tools\n"});
  gitlab.addFile("z.txt", FakeGitLabFile{.content = "beside the deep branch"});
  gitlab.setHandler([](const GitLabCall& call) -> std::optional<GitLabReply> {
    const auto path = call.params.find("path");
    if (!call.route.ends_with("/repository/tree") || path == call.params.end() ||
        !path->second.starts_with("deep")) {
      return std::nullopt;
    }
    // "deep" is level 1, "deep/d" level 2, and so on.
    const std::size_t level = 1 + (path->second.size() - 4) / 2;
    nlohmann::json entries = nlohmann::json::array();
    if (level < kServedDepth) {
      entries.push_back({{"type", "tree"}, {"path", path->second + "/d"}});
    }
    return GitLabReply{.body = entries.dump()};
  });

  const RunResult run = kbpushWithSmallStack(
      {"--platform", "gitlab", "--gitlab-url", gitlab.baseURL(), "--knowledge-api-url",
       api.baseURL(), "--repository-path", "acme/tools"},
      {{"VELMORA_TOKEN", "velmora-secret"}, {"GITLAB_TOKEN", "gl-secret"}});

  // Each level makes the listing's URL longer, and a server may refuse it
  // (this one answers 414 from about 2,000 levels on, as real ones do) before
  // the walk's own limit: either way that branch fails and the walk goes on.
  // A walk on the call stack would have overflowed 1 MB some 1,400 levels
  // deep.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(logMessages(run.out),
              Contains(StartsWith("Failed to traverse directory deep/d/d/d")));
  EXPECT_THAT(uploadedTitles(api), UnorderedElementsAre("README.md", "z.txt"));
  std::size_t deepListings = 0;
  for (const GitLabCall& call : gitlab.calls()) {
    const auto path = call.params.find("path");
    deepListings += path != call.params.end() && path->second.starts_with("deep") ? 1 : 0;
  }
  EXPECT_GT(deepListings, 1800u);
}

}  // namespace
}  // namespace kbpush::e2e
