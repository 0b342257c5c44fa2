// The source for a git working copy on the local disk. It reads the tree,
// each file's bytes and each file's last commit time through git at one ref,
// so uncommitted changes and untracked files are never uploaded.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "knowledge/bucket_clearance.h"
#include "sources/knowledge_target.h"
#include "sources/repository.h"

namespace kbpush::sources {

// How files' bytes and commit times are read. kBatched asks one long-lived
// cat-file for the bytes and walks the history once for all dates; kPerFile
// runs a "git show" and a "git log" for each file, the form the batched one
// is held to by the tests, and the one it falls back to file by file
// wherever it cannot be sure to give the same answer.
enum class GitReading { kBatched, kPerFile };

struct BatchedFile;
struct ReadFile;

class LocalUploader : public RepositoryUploader {
 public:
  LocalUploader(Config config, knowledge::BucketClearance& clearance, std::string repositoryDir,
                std::string sourceBaseURI, GitReading reading = GitReading::kBatched);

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
  // `read` is the file's content when it was read ahead.
  base::Status processFile(const RepositoryInfo& repoInfo, const std::string& ref,
                           const std::string& filePath, const BatchedFile* batched = nullptr,
                           ReadFile* read = nullptr);
  base::Result<std::string> fileContent(const std::string& ref, const std::string& filePath,
                                        const BatchedFile* batched);
  std::optional<base::ZonedTime> lastCommitTime(const std::string& ref, const std::string& filePath,
                                                const BatchedFile* batched);
  // False when the listing gave nothing to walk this way; the per-file walk
  // then lists again and reports any failure in its own words.
  bool walkBatched(const RepositoryInfo& repoInfo, const std::string& ref);
  std::string getRefToUse() const;
  base::Status clearKnowledgeBucket(const std::string& projectName);

  Config config_;
  KnowledgeTarget knowledge_;
  std::string repositoryDir_;
  std::string sourceBaseURI_;
  knowledge::BucketClearance& clearance_;
  GitReading reading_;
};

base::Result<std::unique_ptr<LocalUploader>> NewLocalUploader(
    Config config, knowledge::BucketClearance& clearance,
    GitReading reading = GitReading::kBatched);

}  // namespace kbpush::sources
