/*
 * Connects the GitHub client to the hosted-repository flow by turning the configured path into API
 * calls, and the replies into entries, links, dates and uploads. The path is split into owner and
 * repository once, at construction, and later requests reuse the two halves. Listing goes by tree
 * id, starting from the tree that the branch's commit names, while file contents are asked for by
 * path and branch. A failed GitHub request comes back wrapped in what was being attempted, except
 * for a date lookup, which falls back to the current time.
 */
#include "sources/github/github.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"

namespace kbpush::sources {

namespace {

// The path can hold control characters, so it is escaped before it enters the message. The context
// is inserted as it stands and should be fixed text.
base::Error wrapFor(std::string_view context, std::string_view path, const base::Error& cause) {
  return base::Error::wrap(fmt::format("{} {}", context, base::escapeControls(path)), cause);
}

}  // namespace

GitHubUploader::GitHubUploader(Config config, BucketClearance& clearance, std::string apiRoot,
                               const GitHubSettings& settings)
    : HostedRepositoryFlow(std::move(config), clearance,
                           {.platform = "GitHub",
                            .pathNoun = "repository",
                            .repositoryNoun = "repository",
                            .clearNotice = ClearNotice::kMayTakeAWhile},
                           EntryNames::kInDirectory, DirectoryKeys::kById, settings.fetch),
      githubClient_(config_.GitHubToken, std::move(apiRoot), settings) {
  // Splits without judging: "octo" gives an empty repo_, and "a/b/c" gives "a" and "b".
  // GetRepositoryInfo refuses such paths by counting the parts again. This reads config_ because
  // the parameter has already been moved into the base class.
  const auto parts = base::splitKeepEmpty(config_.RepositoryPath, '/');
  owner_ = parts.front();
  repo_ = parts.size() > 1 ? parts[1] : std::string();
}

base::Result<std::unique_ptr<GitHubUploader>> NewGitHubUploader(Config config,
                                                                BucketClearance& clearance,
                                                                const GitHubSettings& settings) {
  // The public root is only the default; a configured base URL replaces it whole once
  // enterpriseAPIRoot has completed it. config must stay intact until the last statement, which
  // moves it into the uploader.
  std::string apiRoot = settings.publicAPIRoot;
  if (!config.GitHubBaseURL.empty()) {
    auto root = enterpriseAPIRoot(config.GitHubBaseURL);
    if (!root) {
      // Credentials in the address must not reach the log.
      return base::failWrap(fmt::format("failed to create GitHub client with custom base URL {}",
                                        base::redactURL(config.GitHubBaseURL)),
                            root.error());
    }
    apiRoot = std::move(*root);
  }
  return std::make_unique<GitHubUploader>(std::move(config), clearance, std::move(apiRoot),
                                          settings);
}

base::Result<RepositoryInfo> GitHubUploader::GetRepositoryInfo() {
  // The path needs exactly one slash. "a" gives one part and "a/b/c" gives three, and both fail
  // before any request is made.
  if (base::splitKeepEmpty(config_.RepositoryPath, '/').size() != 2) {
    return base::failf("repository path must be in format 'owner/repo', got: {}",
                       config_.RepositoryPath);
  }
  const auto failed = [&](const base::Error& cause) {
    return base::failWrap(fmt::format("failed to get repository {}", config_.RepositoryPath),
                          cause);
  };
  auto repository =
      githubClient_.getRepository(owner_, repo_, readsThroughGit() ? &cloneURL_ : nullptr);
  if (!repository) {
    return failed(repository.error());
  }
  return RepositoryInfo{.Name = std::move(repository->name),
                        .FullName = std::move(repository->fullName),
                        .DefaultBranch = std::move(repository->defaultBranch),
                        .WebURL = std::move(repository->htmlURL)};
}

// Takes two requests, the second only if the first succeeded. A tree id stands for fixed content,
// so a later push does not change what it lists, whereas processFile asks by branch name.
base::Result<std::string> GitHubUploader::rootID(const RepositoryInfo& repoInfo) {
  const std::string branchToUse = getBranchToUse(repoInfo);
  const auto refFailed = [&](const base::Error& cause) {
    return base::failWrap(fmt::format("failed to get ref for branch {}", branchToUse), cause);
  };
  auto commitSHA = githubClient_.getRef(owner_, repo_, branchToUse);
  if (!commitSHA) {
    return refFailed(commitSHA.error());
  }
  auto treeSHA = githubClient_.getCommit(owner_, repo_, *commitSHA);
  if (!treeSHA) {
    return base::failWrap("failed to get commit", treeSHA.error());
  }
  return treeSHA;
}

// The sha alone selects the directory; the path serves only the error message. Names come back
// relative to that directory, which is what EntryNames::kInDirectory in the constructor tells the
// flow.
base::Result<std::vector<RemoteEntry>> GitHubUploader::listDirectory(
    const std::string& path, const std::string& sha, const std::string& /*branchToUse*/) {
  auto listed = githubClient_.getTree(owner_, repo_, sha);
  if (!listed) {
    return std::unexpected(wrapFor("failed to get tree for path", path, listed.error()));
  }
  std::vector<RemoteEntry> entries;
  entries.reserve(listed->size());
  // The loop takes entries by non-const reference so that their strings can be moved out; listed
  // holds nothing useful afterwards.
  for (GitHubTreeEntry& entry : *listed) {
    entries.push_back(
        {.name = std::move(entry.path), .type = std::move(entry.type), .id = std::move(entry.sha)});
  }
  return entries;
}

base::Status GitHubUploader::processFile(const RepositoryInfo& repoInfo,
                                         const std::string& filePath) {
  const std::string branchToUse = getBranchToUse(repoInfo);
  auto reply = githubClient_.getContents(owner_, repo_, filePath, branchToUse);
  if (!reply) {
    return std::unexpected(wrapFor("failed to get file content for", filePath, reply.error()));
  }
  // Failure has two levels: reply fails when the request did, and bytes fails when the reply
  // arrived but its content could not be decoded. Both must be checked before the content is read.
  auto& content = reply->bytes;
  if (!content) {
    return std::unexpected(wrapFor("failed to decode content for", filePath, content.error()));
  }
  // Evaluating the last argument sends another request, so a date is looked up only for a file
  // whose content was decoded.
  return UploadFileToKnowledgeBucket(repoInfo.Name, filePath,
                                     fileLink(repoInfo, branchToUse, filePath), *content,
                                     lastUpdate(filePath, branchToUse));
}

// Links are read by people: the branch and path stay as they are.
std::string GitHubUploader::fileLink(const RepositoryInfo& repoInfo, const std::string& branchToUse,
                                     const std::string& filePath) const {
  return fmt::format("{}/blob/{}/{}", repoInfo.WebURL, branchToUse, filePath);
}

// GetRepositoryInfo is the one place in this class that passes cloneURL_ on to be filled, so it
// has to run before this.
CloneSource GitHubUploader::cloneSource(const std::string& branchToUse) const {
  return {.cloneURL = cloneURL_,
          .apiRoot = githubClient_.apiRoot(),
          .tokenUser = "x-access-token",
          .token = config_.GitHubToken,
          .branch = branchToUse};
}

// The date of the newest commit on the branch in use that touched the file,
// or now when GitHub names none. Without --branch GitHub lists the default
// branch, which is the branch in use; with it, the branch is named, so a
// file is not dated by another branch's history.
base::ZonedTime GitHubUploader::lastUpdate(const std::string& filePath,
                                           const std::string& branchToUse) {
  const base::ZonedTime now = base::nowLocal();
  auto newest = githubClient_.listCommits(owner_, repo_, filePath,
                                          config_.Branch.empty() ? std::string() : branchToUse);
  // A failed request and an empty listing both end in the current time, so a missing date never
  // keeps a file from being uploaded.
  if (!newest) {
    return now;
  }
  return newest->value_or(now);
}

}  // namespace kbpush::sources
