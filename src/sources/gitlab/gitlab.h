// The source for a project on GitLab or a self-managed GitLab server: it
// walks the repository tree one directory at a time through the REST API,
// fetches each kept file at one branch with its last commit's date, and
// links each document to the file's page on GitLab.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sources/bucket_clearance.h"
#include "sources/gitlab/gitlab_client.h"
#include "sources/repository_flow.h"

namespace kbpush::sources {

class GitLabUploader : public HostedRepositoryFlow {
 public:
  GitLabUploader(Config config, BucketClearance& clearance, std::string apiRoot,
                 const GitLabSettings& settings);

  base::Result<RepositoryInfo> GetRepositoryInfo() override;

 private:
  // Listings go by path: the root has no id.
  base::Result<std::string> rootID(const RepositoryInfo& repoInfo) override;
  base::Result<std::vector<RemoteEntry>> listDirectory(const std::string& path,
                                                       const std::string& id,
                                                       const std::string& branchToUse) override;
  base::Status processFile(const RepositoryInfo& repoInfo, const std::string& filePath) override;
  std::string fileLink(const RepositoryInfo& repoInfo, const std::string& branchToUse,
                       const std::string& filePath) const override;
  CloneSource cloneSource(const std::string& branchToUse) const override;
  // Commit times with the committer's own offset; a directory's trees
  // listed before its files.
  HostForms hostForms() const override { return {.utcDates = false, .directoriesFirst = true}; }

  std::string cloneURL_;  // read only when the project is read through git
  GitLabClient gitlabClient_;
};

// The settings' public server is used when the config names none.
base::Result<std::unique_ptr<GitLabUploader>> NewGitLabUploader(Config config,
                                                                BucketClearance& clearance,
                                                                const GitLabSettings& settings);

}  // namespace kbpush::sources
