// The source for a repository on GitHub or a GitHub Enterprise Server. It
// walks the branch's git trees one directory per request, depth first, and
// uploads each kept file with its content at the branch and the date of the
// newest commit that touched it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "sources/bucket_clearance.h"
#include "sources/github/github_client.h"
#include "sources/repository_flow.h"

namespace kbpush::sources {

class GitHubUploader : public HostedRepositoryFlow {
 public:
  GitHubUploader(Config config, BucketClearance& clearance, std::string apiRoot,
                 const GitHubSettings& settings);

  base::Result<RepositoryInfo> GetRepositoryInfo() override;

  const std::string& apiRoot() const { return githubClient_.apiRoot(); }

 private:
  // The branch's root tree, through its ref and commit.
  base::Result<std::string> rootID(const RepositoryInfo& repoInfo) override;
  base::Result<std::vector<RemoteEntry>> listDirectory(const std::string& path,
                                                       const std::string& sha,
                                                       const std::string& branchToUse) override;
  base::Status processFile(const RepositoryInfo& repoInfo, const std::string& filePath) override;
  std::string fileLink(const RepositoryInfo& repoInfo, const std::string& branchToUse,
                       const std::string& filePath) const override;
  CloneSource cloneSource(const std::string& branchToUse) const override;
  // Commit times in UTC; a directory in git's own order.
  HostForms hostForms() const override { return {.utcDates = true, .directoriesFirst = false}; }
  base::ZonedTime lastUpdate(const std::string& filePath, const std::string& branchToUse);

  std::string owner_;
  std::string repo_;
  std::string cloneURL_;  // read only when the repository is read through git
  GitHubClient githubClient_;
};

// settings.publicAPIRoot serves when the Config names no GitHub Enterprise
// Server; a server address that is no URL fails here, before any request.
base::Result<std::unique_ptr<GitHubUploader>> NewGitHubUploader(Config config,
                                                                BucketClearance& clearance,
                                                                const GitHubSettings& settings);

}  // namespace kbpush::sources
