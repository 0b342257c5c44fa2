// What the three sources do alike for one repository: Run, the steps of
// TraverseAndUpload (describe the repository, log the branch, clear or log
// the skip, walk) and the forwarders to the Knowledge API. A source supplies
// how it describes its repository, how it walks, and its words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sources/bucket_clearance.h"
#include "sources/git_clone.h"
#include "sources/hosted_fetch.h"
#include "sources/knowledge_target.h"
#include "sources/remote_walk.h"
#include "sources/repository.h"

namespace kbpush::sources {

// The words a source's log lines and errors are made of.
struct SourceWords {
  std::string_view platform{};        // "GitHub": "Starting GitHub uploader for ..."
  std::string_view pathNoun{};        // "repository path": "... for repository path: ..."
  std::string_view repositoryNoun{};  // "project": "project ... has no default branch ..."
  ClearNotice clearNotice = ClearNotice::kPlain;
};

class RepositoryFlow : public RepositoryUploader {
 public:
  base::Status Run() final;
  base::Status TraverseAndUpload() final;
  base::Status UploadFileToKnowledgeBucket(const std::string& projectName,
                                           const std::string& filePath, const std::string& fileURL,
                                           std::string_view content,
                                           const base::ZonedTime& lastUpdate) final;

 protected:
  RepositoryFlow(Config config, BucketClearance& clearance, SourceWords words);

  // The branch the walk reads: the configured one, else the default branch.
  std::string getBranchToUse(const RepositoryInfo& repoInfo) const;
  base::Status clearKnowledgeBucket(const std::string& projectName);
  BucketClearance& clearance() { return clearance_; }

  // The lines that say what is about to be walked; by default the hosted
  // sources' repository and branch lines.
  virtual void logWalkStart(const RepositoryInfo& repoInfo, const std::string& branchToUse);
  // Walks every file of the repository at branchToUse; only a failure of
  // the whole walk is returned.
  virtual base::Status walkRepository(const RepositoryInfo& repoInfo,
                                      const std::string& branchToUse) = 0;

  Config config_;
  KnowledgeTarget knowledge_;

 private:
  BucketClearance& clearance_;
  SourceWords words_;
};

// The flow of the hosted sources, whose walk is walkRemoteTree over the
// source's directory listings from the root it names, or with KBPUSH_FETCH=git
// the local source's reading of a clone of the branch.
class HostedRepositoryFlow : public RepositoryFlow {
 protected:
  HostedRepositoryFlow(Config config, BucketClearance& clearance, SourceWords words,
                       EntryNames names, DirectoryKeys keys, HostedFetch fetch);

  bool readsThroughGit() const { return fetch_.mode == FetchMode::kGit; }
  // The link of a file on the host's pages.
  virtual std::string fileLink(const RepositoryInfo& repoInfo, const std::string& branchToUse,
                               const std::string& filePath) const = 0;
  // What git clones, as the repository's description named it.
  virtual CloneSource cloneSource(const std::string& branchToUse) const = 0;
  // How the host's API writes commit times, and orders a directory.
  struct HostForms {
    bool utcDates = false;
    bool directoriesFirst = false;
  };
  virtual HostForms hostForms() const = 0;

  // The root directory's id; empty where listings go by path.
  virtual base::Result<std::string> rootID(const RepositoryInfo& repoInfo) = 0;
  virtual base::Result<std::vector<RemoteEntry>> listDirectory(const std::string& path,
                                                               const std::string& id,
                                                               const std::string& branchToUse) = 0;
  // Uploads one file the filter keeps; the walk logs the ones it leaves out.
  virtual base::Status processFile(const RepositoryInfo& repoInfo, const std::string& filePath) = 0;

 private:
  base::Status walkRepository(const RepositoryInfo& repoInfo, const std::string& branchToUse) final;
  // Lists the root and walks everything below it.
  base::Status traverseTree(const RepositoryInfo& repoInfo, const std::string& branchToUse);
  // Clones the branch and reads the clone.
  base::Status walkClone(const RepositoryInfo& repoInfo, const std::string& branchToUse);

  EntryNames names_;
  DirectoryKeys keys_;
  HostedFetch fetch_;
};

}  // namespace kbpush::sources
