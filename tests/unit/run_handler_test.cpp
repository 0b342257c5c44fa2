#include "cli/run_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "cli/create_uploader.h"
#include "fakes/log_capture.h"
#include "sources/bucket_clearance.h"

namespace kbpush::cli {
namespace {

using fakes::LogCapture;
using ::testing::ElementsAre;

// Stands in for a source: fails or succeeds per repository path, and takes
// the --clean step the way every real source does.
class StandInUploader : public sources::RepositoryUploader {
 public:
  StandInUploader(sources::Config config, sources::BucketClearance& clearance,
                  std::map<std::string, std::string>& failures, int& clears)
      : config_(std::move(config)), clearance_(clearance), failures_(failures), clears_(clears) {}

  base::Result<sources::RepositoryInfo> GetRepositoryInfo() override {
    return sources::RepositoryInfo{config_.RepositoryPath, config_.RepositoryPath, "main", ""};
  }
  base::Status Run() override { return TraverseAndUpload(); }
  base::Status TraverseAndUpload() override {
    auto cleared = sources::clearIfRequested(
        config_.Clean, clearance_, config_.RepositoryPath, [this]() -> base::Status {
          ++clears_;
          if (failures_.contains("clear:" + config_.RepositoryPath)) {
            return base::fail("delete failed with status 500: ");
          }
          return {};
        });
    if (!cleared) {
      return cleared;
    }
    if (auto it = failures_.find(config_.RepositoryPath); it != failures_.end()) {
      return base::fail(it->second);
    }
    return {};
  }
  base::Status UploadFileToKnowledgeBucket(const std::string&, const std::string&,
                                           const std::string&, std::string_view,
                                           const base::ZonedTime&) override {
    return {};
  }

 private:
  sources::Config config_;
  sources::BucketClearance& clearance_;
  std::map<std::string, std::string>& failures_;
  int& clears_;
};

class RunHandlerTest : public ::testing::Test {
 protected:
  RunHandlerTest() {
    deps.lookupBaseURL = [this](const std::string& token) -> base::Result<std::string> {
      lookups.push_back(token);
      if (lookupError) {
        return base::fail(*lookupError);
      }
      return std::string("https://looked.up/");
    };
    deps.createUploader = [this](sources::Config config, sources::BucketClearance& clearance)
        -> base::Result<std::unique_ptr<sources::RepositoryUploader>> {
      configs.push_back(config);
      if (auto it = createFailures.find(config.RepositoryPath); it != createFailures.end()) {
        return base::fail(it->second);
      }
      return std::make_unique<StandInUploader>(std::move(config), clearance, runFailures, clears);
    };
    flags.velmoraToken = "vt";
    flags.platform = "local";
    flags.knowledgeAPIURL = "https://kb.example";
  }

  base::Status run() { return runHandler(flags, deps); }

  RootFlags flags;
  RunDependencies deps;
  std::vector<std::string> lookups;
  std::optional<std::string> lookupError;
  std::vector<sources::Config> configs;
  std::map<std::string, std::string> createFailures;
  std::map<std::string, std::string> runFailures;
  int clears = 0;
  LogCapture log;
};

TEST_F(RunHandlerTest, ChecksRequiredValuesInOrderBeforeAnything) {
  struct Case {
    const char* token;
    const char* paths;
    const char* platform;
    const char* error;
  };
  const Case cases[] = {
      {"", "", "", "velmora-token is required"},
      {"t", "", "", "repository-path is required"},
      {"t", "a", "", "platform is required (gitlab, github, or local)"},
  };
  for (const auto& c : cases) {
    flags.velmoraToken = c.token;
    flags.repositoryPath = c.paths;
    flags.platform = c.platform;
    flags.knowledgeAPIURL.clear();
    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), c.error);
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(lookups.empty());
}

// An unsupported KBPUSH_FETCH stops a hosted run before the account lookup
// or any other request; the local platform has no other way to read.
TEST_F(RunHandlerTest, AnUnsupportedFetchStopsHostedRunsBeforeAnyRequest) {
  const std::string unsupported = "unsupported KBPUSH_FETCH value \"svn\" (supported: api, git)";
  struct Case {
    std::optional<std::string> value;
    std::string platform;
    std::string error;  // empty: the run goes on
  };
  const Case cases[] = {
      {"svn", "github", unsupported}, {"svn", "GitLab", unsupported}, {"svn", "local", ""},
      {"git", "github", ""},          {"api", "gitlab", ""},          {"", "github", ""},
      {std::nullopt, "github", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.value.value_or("(unset)"));
    deps.fetch = hostedFetchFrom([&](std::string_view name) -> std::optional<std::string> {
      return name == "KBPUSH_FETCH" ? c.value : std::nullopt;
    });
    flags.platform = c.platform;
    flags.repositoryPath = "a";
    flags.knowledgeAPIURL.clear();
    lookups.clear();
    configs.clear();
    auto outcome = run();
    if (c.error.empty()) {
      EXPECT_TRUE(outcome);
      EXPECT_EQ(lookups.size(), 1u);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), c.error);
      EXPECT_TRUE(lookups.empty());
      EXPECT_TRUE(configs.empty());
    }
  }
}

TEST_F(RunHandlerTest, CountsPositionsOverEmptyPiecesAndReportsFailures) {
  flags.repositoryPath = " one\t,,\nthree ";
  runFailures["three"] = "boom";
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "failed to process 1 out of 3 repositories");
  EXPECT_THAT(
      log.messages(),
      ElementsAre("Using Knowledge API base URL: https://kb.example",
                  "Processing repository 1 of 3: one",
                  "Skipping knowledge bucket clearing for project: one (--clean flag not set)",
                  "Successfully processed repository: one", "Processing repository 3 of 3: three",
                  "Skipping knowledge bucket clearing for project: three (--clean flag not set)",
                  "Error processing repository three: boom",
                  "Processing complete. Successfully processed: 1 repositories",
                  "Failed to process 1 repositories: [three]"));
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].RepositoryPath, "one");
  EXPECT_EQ(configs[1].KnowledgeAPIBaseURL, "https://kb.example");
  EXPECT_TRUE(lookups.empty());
}

TEST_F(RunHandlerTest, EveryFailureIsCountedAndTheLoopGoesOn) {
  flags.repositoryPath = "a,b,c d,e";
  createFailures["a"] = "github-token is required for GitHub platform";
  runFailures["c d"] = "failed to list files for ref x: y";
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "failed to process 2 out of 4 repositories");
  auto messages = log.messages();
  EXPECT_EQ(
      messages[2],
      "Error creating uploader for repository a: github-token is required for GitHub platform");
  EXPECT_EQ(messages.back(), "Failed to process 2 repositories: [a c d]");
  EXPECT_EQ(messages[messages.size() - 2],
            "Processing complete. Successfully processed: 2 repositories");
}

TEST_F(RunHandlerTest, OnlySeparatorsStillLooksUpAndSucceeds) {
  flags.knowledgeAPIURL.clear();
  flags.repositoryPath = " , ,";
  ASSERT_TRUE(run());
  EXPECT_THAT(lookups, ElementsAre("vt"));
  EXPECT_THAT(log.messages(),
              ElementsAre("Using Knowledge API base URL: https://looked.up/",
                          "Processing complete. Successfully processed: 0 repositories"));
}

TEST_F(RunHandlerTest, FailedLookupStopsTheRun) {
  flags.knowledgeAPIURL.clear();
  flags.repositoryPath = "a";
  lookupError = "account request failed with status 401: no";
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(
      outcome.error().message(),
      "failed to determine default knowledge-api-url: account request failed with status 401: no");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(configs.empty());
}

TEST_F(RunHandlerTest, ShowsTheBaseURLWithItsPasswordMasked) {
  flags.knowledgeAPIURL = "https://user:hunter2@kb.example/x/";
  flags.repositoryPath = "a";
  ASSERT_TRUE(run());
  EXPECT_EQ(log.messages()[0], "Using Knowledge API base URL: https://user:***@kb.example/x/");
  EXPECT_EQ(configs[0].KnowledgeAPIBaseURL, "https://user:hunter2@kb.example/x/");
}

TEST_F(RunHandlerTest, ClearsTheBucketOncePerRun) {
  flags.clean = true;
  flags.repositoryPath = "a,b,c";
  runFailures["clear:a"] = "";  // the first clear fails, so b must try again
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(clears, 2);
  EXPECT_THAT(
      log.messages(),
      ::testing::Contains("Error processing repository a: failed to clear knowledge bucket: "
                          "delete failed with status 500: "));
  EXPECT_THAT(log.messages(),
              ::testing::Contains("Skipping knowledge bucket clearing for project: c "
                                  "(already cleared in this run)"));
  EXPECT_THAT(log.messages(), ::testing::Not(::testing::Contains(
                                  "Skipping knowledge bucket clearing for project: b "
                                  "(already cleared in this run)")));
}

TEST(CreateUploader, ChecksBaseURLPlatformAndTokens) {
  struct Case {
    const char* platform;
    const char* gitlabToken;
    const char* githubToken;
    const char* baseURL;
    const char* error;
  };
  const Case cases[] = {
      {"local", "", "", "", "knowledge-api-url is required"},
      {"GitHub", "gl", "", "u", "github-token is required for GitHub platform"},
      {"GITLAB", "", "gh", "u", "gitlab-token is required for GitLab platform"},
      {"git hub", "gl", "gh", "u",
       "unsupported platform: git hub (supported: gitlab, github, local)"},
      {"Bitbucket", "", "", "u",
       "unsupported platform: Bitbucket (supported: gitlab, github, local)"},
  };
  sources::BucketClearance clearance;
  for (const auto& c : cases) {
    sources::Config config;
    config.Platform = c.platform;
    config.GitLabToken = c.gitlabToken;
    config.GitHubToken = c.githubToken;
    config.KnowledgeAPIBaseURL = c.baseURL;
    config.RepositoryPath = "/nonexistent";
    auto uploader = CreateUploader(config, clearance);
    ASSERT_FALSE(uploader) << c.platform;
    EXPECT_EQ(uploader.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kbpush::cli
