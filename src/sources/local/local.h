// The source for a git working copy on the local disk. It reads the tree,
// each file's bytes and each file's last commit time through git at one ref,
// so uncommitted changes and untracked files are never uploaded.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sources/bucket_clearance.h"
#include "sources/local/git.h"
#include "sources/repository_flow.h"

namespace kbpush::sources {

// How files' bytes and commit times are read. kBatched asks one long-lived
// cat-file for the bytes and walks the history once for all dates; kPerFile
// runs a "git show" and a "git log" for each file, the form the batched one
// is held to by the tests, and the one it falls back to file by file
// wherever it cannot be sure to give the same answer.
enum class GitReading { kBatched, kPerFile };

// What differs when the tree read is a hosted repository's clone: links to
// the host's pages, dates as the host's API writes them, submodules logged
// as its walk logs them, and the kept files' blobs fetched all at once.
struct ClonedTree {
  std::function<std::string(const std::string& filePath)> link;
  bool utcDates = false;
  // Each directory's subdirectories before its files, as GitLab lists them.
  bool directoriesFirst = false;
  std::function<base::Status(const std::vector<std::string>& oids)> fetchBlobs;
};

class LocalUploader : public RepositoryFlow {
 public:
  LocalUploader(Config config, BucketClearance& clearance, std::string repositoryDir,
                std::string sourceBaseURI, GitReading reading = GitReading::kBatched);

  // Reads a hosted repository's clone, for that repository's uploader.
  LocalUploader(Config config, BucketClearance& clearance, Git clone, ClonedTree cloned);

  base::Result<RepositoryInfo> GetRepositoryInfo() override;

  // Walks the clone at ref and uploads its files as repoInfo's; a failure
  // when nothing arrived of the files kept.
  base::Status walkClone(const RepositoryInfo& repoInfo, const std::string& ref);

 private:
  // Reads the bytes and dates of a walk; it lives beside the uploader's code.
  friend class LocalWalk;

  void logWalkStart(const RepositoryInfo& repoInfo, const std::string& ref) override;
  base::Status walkRepository(const RepositoryInfo& repoInfo, const std::string& ref) override;

  std::string repositoryDir_;
  Git git_;
  std::string sourceBaseURI_;
  GitReading reading_;
  std::optional<ClonedTree> cloned_;
};

base::Result<std::unique_ptr<LocalUploader>> NewLocalUploader(
    Config config, BucketClearance& clearance, GitReading reading = GitReading::kBatched);

}  // namespace kbpush::sources
