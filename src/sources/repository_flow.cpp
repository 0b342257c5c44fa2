/*
 * Carries one repository from its description to a finished upload. TraverseAndUpload fixes the
 * order of the steps, and the first one that fails ends the sequence with its error. Both branches
 * of a hosted walk start from the same repository description and branch: one clones and hands the
 * clone to a LocalUploader, the other feeds directory listings to walkRemoteTree. Failures of
 * single files in the listing walk do not stop it; they are handed to knowledge_, which is asked
 * for the outcome at the end.
 */
#include "sources/repository_flow.h"

#include <utility>

#include "base/log.h"
#include "base/url.h"
#include "sources/filter.h"
#include "sources/local/local.h"
#include "sources/walk_log.h"

namespace kbpush::sources {

// knowledge_ is built from the member config_, because the parameter has been moved from by then.
// This relies on config_ being declared before knowledge_ in the class, since members are
// initialized in declaration order.
RepositoryFlow::RepositoryFlow(Config config, BucketClearance& clearance, SourceWords words)
    : config_(std::move(config)), knowledge_(config_), clearance_(clearance), words_(words) {}

base::Status RepositoryFlow::Run() {
  KB_LOG("Starting {} uploader for {}: {}", words_.platform, words_.pathNoun,
         config_.RepositoryPath);
  return TraverseAndUpload();
}

std::string RepositoryFlow::getBranchToUse(const RepositoryInfo& repoInfo) const {
  // An empty Branch counts as not set: with DefaultBranch "main", Branch "" gives "main" and
  // Branch "dev" gives "dev".
  return config_.Branch.empty() ? repoInfo.DefaultBranch : config_.Branch;
}

void RepositoryFlow::logWalkStart(const RepositoryInfo& repoInfo, const std::string& branchToUse) {
  KB_LOG("Starting to traverse repository: {}", repoInfo.FullName);
  KB_LOG("Default branch: {}", repoInfo.DefaultBranch);
  if (!config_.Branch.empty()) {
    KB_LOG("Using specified branch: {}", branchToUse);
  } else {
    KB_LOG("Using default branch: {}", branchToUse);
  }
}

base::Status RepositoryFlow::TraverseAndUpload() {
  auto repoInfo = GetRepositoryInfo();
  if (!repoInfo) {
    return std::unexpected(repoInfo.error());
  }
  const std::string branchToUse = getBranchToUse(*repoInfo);
  logWalkStart(*repoInfo, branchToUse);
  // Checked after the lines, so the log says which branch was missing.
  if (repoInfo->DefaultBranch.empty()) {
    // The test is on the default branch, not on branchToUse, so a configured branch does not get a
    // repository without a default one past this point.
    return base::failf("{} {} has no default branch configured", words_.repositoryNoun,
                       repoInfo->FullName);
  }
  // Clearing has to come before the walk, or it would delete what the walk uploads. A failed clear
  // returns here, before any file is read.
  if (auto cleared = clearIfRequested(config_.Clean, clearance_, repoInfo->Name,
                                      [&] { return clearKnowledgeBucket(repoInfo->Name); });
      !cleared) {
    return cleared;
  }
  if (auto walked = walkRepository(*repoInfo, branchToUse); !walked) {
    return walked;
  }
  // A walk that returns success may still have passed over failed files, so the final result is
  // taken from knowledge_ and not from the walk.
  return knowledge_.walkOutcome();
}

base::Status RepositoryFlow::UploadFileToKnowledgeBucket(const std::string& projectName,
                                                         const std::string& filePath,
                                                         const std::string& fileURL,
                                                         std::string_view content,
                                                         const base::ZonedTime& lastUpdate) {
  return knowledge_.upload(projectName, filePath, fileURL, content, lastUpdate);
}

base::Status RepositoryFlow::clearKnowledgeBucket(const std::string& projectName) {
  return knowledge_.clear(projectName, words_.clearNotice);
}

HostedRepositoryFlow::HostedRepositoryFlow(Config config, BucketClearance& clearance,
                                           SourceWords words, EntryNames names, DirectoryKeys keys,
                                           HostedFetch fetch)
    : RepositoryFlow(std::move(config), clearance, words),
      names_(names),
      keys_(keys),
      fetch_(std::move(fetch)) {}

base::Status HostedRepositoryFlow::walkRepository(const RepositoryInfo& repoInfo,
                                                  const std::string& branchToUse) {
  if (readsThroughGit()) {
    return walkClone(repoInfo, branchToUse);
  }
  return traverseTree(repoInfo, branchToUse);
}

base::Status HostedRepositoryFlow::walkClone(const RepositoryInfo& repoInfo,
                                             const std::string& branchToUse) {
  const CloneSource source = cloneSource(branchToUse);
  // A clone URL can carry credentials in its user part, so that part is taken out before the URL
  // is logged.
  KB_LOG("Reading repository through git: {}", base::stripUserInfo(source.cloneURL));
  auto cloned = cloneRepository(source, fetch_);
  if (!cloned) {
    return std::unexpected(cloned.error());
  }
  // clone refers into cloned, and the callbacks below capture it and the arguments by reference,
  // so the reader has to finish its walk before this function returns.
  const ClonedRepository& clone = **cloned;
  LocalUploader reader(
      config_, clearance(), clone.git(),
      {.link =
           [&](const std::string& filePath) { return fileLink(repoInfo, branchToUse, filePath); },
       .utcDates = hostForms().utcDates,
       .directoriesFirst = hostForms().directoriesFirst,
       .fetchBlobs =
           [&](const std::vector<std::string>& oids) { return clone.fetchMissing(oids); }});
  return reader.walkClone(repoInfo, clone.ref());
}

base::Status HostedRepositoryFlow::traverseTree(const RepositoryInfo& repoInfo,
                                                const std::string& branchToUse) {
  auto root = rootID(repoInfo);
  if (!root) {
    return std::unexpected(root.error());
  }
  const RemoteWalk walk{
      .names = names_,
      .keys = keys_,
      .list = [&](const std::string& path,
                  const std::string& id) { return listDirectory(path, id, branchToUse); },
      .processFile = [&](const std::string& filePath) -> base::Status {
        // The filter is asked before processFile, so a file left out costs no upload work.
        // Returning success keeps the walk from logging it as failed too.
        if (shouldSkipFile(filePath)) {
          logSkippingFile(filePath);
          return {};
        }
        auto done = processFile(repoInfo, filePath);
        if (!done) {
          // walkRemoteTree logs a file's error and goes on without returning it, so the failure is
          // recorded here for walkOutcome to take into account.
          knowledge_.fileFailed(done.error());
        }
        return done;
      },
  };
  return walkRemoteTree(walk, "", *root);
}

}  // namespace kbpush::sources
