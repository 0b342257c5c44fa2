// The source for a git working copy on the local disk. It reads the tree,
// each file's bytes and each file's last commit time through git at one ref,
// so uncommitted changes and untracked files are never uploaded.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "knowledge/bucket_clearance.h"
#include "sources/knowledge_target.h"
#include "sources/repository.h"

namespace kbpush::sources {

class LocalUploader : public RepositoryUploader {
 public:
  LocalUploader(Config config, knowledge::BucketClearance& clearance, std::string repositoryDir,
                std::string sourceBaseURI);

  base::Result<RepositoryInfo> GetRepositoryInfo() override;
  base::Status Run() override;
  base::Status TraverseAndUpload() override;
  base::Status UploadFileToKnowledgeBucket(const std::string& projectName,
                                           const std::string& filePath, const std::string& fileURL,
                                           std::string_view content,
                                           const base::ZonedTime& lastUpdate) override;

  const std::string& repositoryDir() const { return repositoryDir_; }
  const std::string& sourceBaseURI() const { return sourceBaseURI_; }

 private:
  base::Status processFile(const RepositoryInfo& repoInfo, const std::string& ref,
                           const std::string& filePath);
  std::string getRefToUse() const;
  base::Status clearKnowledgeBucket(const std::string& projectName);

  Config config_;
  KnowledgeTarget knowledge_;
  std::string repositoryDir_;
  std::string sourceBaseURI_;
  knowledge::BucketClearance& clearance_;
};

base::Result<std::unique_ptr<LocalUploader>> NewLocalUploader(
    Config config, knowledge::BucketClearance& clearance);

}  // namespace kbpush::sources
