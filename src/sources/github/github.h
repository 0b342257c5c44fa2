// The source for a repository on GitHub or a GitHub Enterprise Server. It
// walks the branch's git trees one directory per request, depth first, and
// uploads each kept file with its content at the branch and the date of the
// newest commit that touched it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "knowledge/bucket_clearance.h"
#include "sources/github/github_client.h"
#include "sources/knowledge_target.h"
#include "sources/repository.h"

namespace kbpush::sources {

class GitHubUploader : public RepositoryUploader {
 public:
  GitHubUploader(Config config, knowledge::BucketClearance& clearance, std::string apiRoot,
                 const GitHubSettings& settings);

  base::Result<RepositoryInfo> GetRepositoryInfo() override;
  base::Status Run() override;
  base::Status TraverseAndUpload() override;
  base::Status UploadFileToKnowledgeBucket(const std::string& projectName,
                                           const std::string& filePath, const std::string& fileURL,
                                           std::string_view content,
                                           const base::ZonedTime& lastUpdate) override;

  const std::string& apiRoot() const { return githubClient_.apiRoot(); }

 private:
  struct TreeEntry {
    std::string path;
    std::string type;
    std::string sha;
  };
  struct OpenDirectory {
    std::string path;
    std::string sha;
    std::vector<TreeEntry> entries;
    std::size_t next = 0;
  };

  base::Status traverseTree(const RepositoryInfo& repoInfo, const std::string& path,
                            const std::string& sha);
  base::Result<std::string> rootTreeSHA(const RepositoryInfo& repoInfo);
  base::Result<OpenDirectory> listDirectory(const std::string& path, const std::string& sha);
  base::Status processFile(const RepositoryInfo& repoInfo, const std::string& filePath);
  base::ZonedTime lastUpdate(const std::string& filePath, const std::string& branchToUse);
  std::string getBranchToUse(const RepositoryInfo& repoInfo) const;
  base::Status clearKnowledgeBucket(const std::string& projectName);

  Config config_;
  std::string owner_;
  std::string repo_;
  GitHubClient githubClient_;
  KnowledgeTarget knowledge_;
  knowledge::BucketClearance& clearance_;
};

// settings.publicAPIRoot serves when the Config names no GitHub Enterprise
// Server; a server address that is no URL fails here, before any request.
base::Result<std::unique_ptr<GitHubUploader>> NewGitHubUploader(
    Config config, knowledge::BucketClearance& clearance, const GitHubSettings& settings);

}  // namespace kbpush::sources
