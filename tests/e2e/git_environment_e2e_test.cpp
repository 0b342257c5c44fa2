// The repository uploaded is the one named on the command line, whatever
// the caller's git environment names: inside a hook or on some CI runners
// GIT_DIR and its kin point at another repository, and git would read that
// one instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/uploaded_documents.h"
#include "fakes/fake_knowledge_api.h"

namespace kbpush::e2e {
namespace {

TEST(GitEnvironmentTest, TheCallersGitVariablesNeverPickTheRepository) {
  TempDir tmp;
  GitRepo wanted(tmp.path() / "wanted");
  wanted.write("a.txt", "from the repository named");
  wanted.write("docs/b.md", "also named");
  wanted.commit("one", "2024-01-01T00:00:00Z");
  GitRepo other(tmp.path() / "other");
  other.write("intruder.txt", "from the other repository");
  other.commit("other", "2020-06-06T06:06:06Z");
  const std::string otherGit = (other.dir() / ".git").string();

  const auto upload = [&](std::vector<std::pair<std::string, std::string>> env) {
    fakes::FakeKnowledgeAPI api;
    EXPECT_TRUE(api.ok());
    env.insert(env.end(), {{"VELMORA_TOKEN", "tok"}, {"TZ", "UTC"}});
    RunResult run = runBinary(KBPUSH_BINARY,
                              {"--platform", "local", "--repository-path", wanted.dir().string(),
                               "--knowledge-api-url", api.baseURL()},
                              env);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    return uploadedDocuments(api);
  };
  const std::vector<Document> expected = upload({});
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(expected[0].sourceUri, "a.txt");

  const std::string elsewhere = "https://elsewhere.example/intruder/repo.git";
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      {{"GIT_DIR", otherGit}},
      {{"GIT_WORK_TREE", other.dir().string()}},
      {{"GIT_INDEX_FILE", otherGit + "/index"}},
      {{"GIT_OBJECT_DIRECTORY", otherGit + "/objects"}},
      {{"GIT_DIR", otherGit}, {"GIT_WORK_TREE", other.dir().string()}},
      // Configuration from the environment would set the link base.
      {{"GIT_CONFIG_PARAMETERS", "'remote.origin.url'='" + elsewhere + "'"}},
      {{"GIT_CONFIG_COUNT", "1"},
       {"GIT_CONFIG_KEY_0", "remote.origin.url"},
       {"GIT_CONFIG_VALUE_0", elsewhere}},
  };
  for (const auto& env : cases) {
    SCOPED_TRACE(env.front().first + "=" + env.front().second);
    EXPECT_EQ(upload(env), expected);
  }
}

}  // namespace
}  // namespace kbpush::e2e
