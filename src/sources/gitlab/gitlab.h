// The source for a project on GitLab or a self-managed GitLab server: it
// walks the repository tree one directory at a time through the REST API,
// fetches each kept file at one branch with its last commit's date, and
// links each document to the file's page on GitLab.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "knowledge/bucket_clearance.h"
#include "sources/gitlab/gitlab_client.h"
#include "sources/knowledge_target.h"
#include "sources/repository.h"

namespace kbpush::sources {

class GitLabUploader : public RepositoryUploader {
 public:
  GitLabUploader(Config config, knowledge::BucketClearance& clearance, std::string apiRoot,
                 const GitLabSettings& settings);

  base::Result<RepositoryInfo> GetRepositoryInfo() override;
  base::Status Run() override;
  base::Status TraverseAndUpload() override;
  base::Status UploadFileToKnowledgeBucket(const std::string& projectName,
                                           const std::string& filePath, const std::string& fileURL,
                                           std::string_view content,
                                           const base::ZonedTime& lastUpdate) override;

 private:
  base::Status traverseTree(const RepositoryInfo& repoInfo, const std::string& path);
  base::Status processFile(const RepositoryInfo& repoInfo, const std::string& filePath);
  std::string getBranchToUse(const RepositoryInfo& repoInfo) const;
  base::Status clearKnowledgeBucket(const std::string& projectName);

  Config config_;
  GitLabClient gitlabClient_;
  KnowledgeTarget knowledge_;
  knowledge::BucketClearance& clearance_;
};

// The settings' public server is used when the config names none.
base::Result<std::unique_ptr<GitLabUploader>> NewGitLabUploader(
    Config config, knowledge::BucketClearance& clearance, const GitLabSettings& settings);

}  // namespace kbpush::sources
