// Which git the local source runs: never one that the repository being
// uploaded (the current directory) carries, whatever PATH says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "e2e/e2e_support.h"
#include "fakes/fake_knowledge_api.h"

namespace kbpush::e2e {
namespace {

namespace fs = std::filesystem;

TEST(GitSearchTest, AGitInTheRepositoryNeverRunsThroughARelativePathEntry) {
  TempDir tmp;
  fakes::FakeKnowledgeAPI api;
  ASSERT_TRUE(api.ok());
  GitRepo repo(tmp.path() / "project");
  repo.write("a.txt", "a");
  repo.commit("one", "2024-01-01T00:00:00Z");
  // Left untracked: git never lists it, but the directory holds it.
  const fs::path marker = tmp.path() / "planted-git-ran";
  const fs::path planted = repo.dir() / "git";
  std::ofstream(planted) << "#!/bin/sh\ntouch '" << marker.string() << "'\nexit 1\n";
  ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);

  auto realGit = base::findProgram("git", base::programSearchPath());
  ASSERT_TRUE(realGit.has_value()) << realGit.error().message();
  const std::string gitDir = fs::path(*realGit).parent_path().string();

  struct Case {
    std::string path;
    int exitCode;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {":" + gitDir, 0, "Successfully uploaded: a.txt"},
      {".:" + gitDir, 0, "Successfully uploaded: a.txt"},
      {".", 1,
       "Error creating uploader for repository .: repository path must be inside a git "
       "repository: git rev-parse --show-toplevel failed: git not found in PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    // The shell only moves into the repository; kbpush itself gets the PATH.
    RunResult run =
        runBinary("/bin/sh",
                  {"-c", R"(cd "$1" && PATH=$2 && program=$3 && shift 3 && exec "$program" "$@")",
                   "sh", repo.dir().string(), c.path, KBPUSH_BINARY, "--platform", "local",
                   "--repository-path", ".", "--knowledge-api-url", api.baseURL()},
                  {{"VELMORA_TOKEN", "tok"}});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_THAT(logMessages(run.out), ::testing::Contains(c.logged));
    EXPECT_FALSE(fs::exists(marker));
  }
}

}  // namespace
}  // namespace kbpush::e2e
