#include "sources/gitlab/gitlab.h"

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"

namespace kbpush::sources {

using base::escapeControls;

GitLabUploader::GitLabUploader(Config config, BucketClearance& clearance, std::string apiRoot,
                               const GitLabSettings& settings)
    : HostedRepositoryFlow(
          std::move(config), clearance,
          {.platform = "GitLab", .pathNoun = "repository", .repositoryNoun = "project"},
          EntryNames::kWholePath, DirectoryKeys::kByPath, settings.fetch),
      gitlabClient_(std::move(apiRoot), config_.GitLabToken, settings) {}

base::Result<std::unique_ptr<GitLabUploader>> NewGitLabUploader(Config config,
                                                                BucketClearance& clearance,
                                                                const GitLabSettings& settings) {
  // The root is worked out first because config is moved away below, and a bad address then fails
  // before an uploader exists.
  auto apiRoot =
      gitLabAPIRoot(config.GitLabBaseURL.empty() ? settings.publicURL : config.GitLabBaseURL);
  if (!apiRoot) {
    return base::failWrap("failed to create GitLab client", apiRoot.error());
  }
  return std::make_unique<GitLabUploader>(std::move(config), clearance, std::move(*apiRoot),
                                          settings);
}

base::Result<RepositoryInfo> GitLabUploader::GetRepositoryInfo() {
  auto project =
      gitlabClient_.getProject(config_.RepositoryPath, readsThroughGit() ? &cloneURL_ : nullptr);
  if (!project) {
    return base::failWrap(fmt::format("failed to get project {}", config_.RepositoryPath),
                          project.error());
  }
  return RepositoryInfo{.Name = std::move(project->name),
                        .FullName = std::move(project->pathWithNamespace),
                        .DefaultBranch = std::move(project->defaultBranch),
                        .WebURL = std::move(project->webURL)};
}

// An empty id counts as success here: listDirectory ignores ids and finds the root by its empty
// path.
base::Result<std::string> GitLabUploader::rootID(const RepositoryInfo& /*repoInfo*/) {
  return std::string();
}

// Every listing names the project again by its path and the directory by
// its path, at the branch; nothing is resolved to an id first.
base::Result<std::vector<RemoteEntry>> GitLabUploader::listDirectory(
    const std::string& path, const std::string& /*id*/, const std::string& branchToUse) {
  // Used for messages only, so that control characters in a directory name stay out of the log;
  // the request itself gets the path as it is.
  const std::string pathStr = escapeControls(path.empty() ? "<root>" : path);
  auto project = gitlabClient_.getProject(config_.RepositoryPath);
  if (!project) {
    return base::failWrap("failed to get project", project.error());
  }
  auto listed = gitlabClient_.listTree(project->id, path, branchToUse);
  if (!listed) {
    // There is a status only when a reply came back, so a connection failure logs just the attempt
    // below.
    if (const auto status = listed.error().findHttpStatus()) {
      KB_LOG("GitLab API response status: {}", *status);
    }
    KB_LOG("Attempted to list tree for project ID: {}, path: '{}', ref: '{}'", project->id, pathStr,
           branchToUse);
    return base::failWrap(fmt::format("failed to list tree for path {}", pathStr), listed.error());
  }
  std::vector<RemoteEntry> entries;
  entries.reserve(listed->size());
  for (GitLabTreeEntry& entry : *listed) {
    // GitLab's path runs from the repository root, which matches EntryNames::kWholePath in the
    // constructor; the id stays empty because directories are told apart by path.
    entries.push_back({.name = std::move(entry.path), .type = std::move(entry.type), .id = {}});
  }
  return entries;
}

base::Status GitLabUploader::processFile(const RepositoryInfo& repoInfo,
                                         const std::string& filePath) {
  auto project = gitlabClient_.getProject(config_.RepositoryPath);
  if (!project) {
    return base::failWrap("failed to get project", project.error());
  }
  const std::string branch = getBranchToUse(repoInfo);
  auto file = gitlabClient_.getFile(project->id, filePath, branch);
  if (!file) {
    return base::failWrap(
        fmt::format("failed to get file content for {}", escapeControls(filePath)), file.error());
  }
  if (file->decodeError) {
    return base::failWrap(
        fmt::format("failed to decode base64 content for {}", escapeControls(filePath)),
        *file->decodeError);
  }
  const std::string content = std::move(file->content);

  const std::string fileURL = fileLink(repoInfo, branch, filePath);
  base::ZonedTime lastUpdate = base::nowLocal();
  // The date only refines the document; without it the file still goes up.
  if (!file->lastCommitID.empty()) {
    if (auto date = gitlabClient_.getCommitDate(project->id, file->lastCommitID); date && *date) {
      lastUpdate = **date;
    }
  }
  return UploadFileToKnowledgeBucket(repoInfo.Name, filePath, fileURL, content, lastUpdate);
}

std::string GitLabUploader::fileLink(const RepositoryInfo& repoInfo, const std::string& branchToUse,
                                     const std::string& filePath) const {
  return fmt::format("{}/-/blob/{}/{}", repoInfo.WebURL, branchToUse, filePath);
}

CloneSource GitLabUploader::cloneSource(const std::string& branchToUse) const {
  return {.cloneURL = cloneURL_,
          .apiRoot = gitlabClient_.apiRoot(),
          .tokenUser = "oauth2",
          .token = config_.GitLabToken,
          .branch = branchToUse};
}

}  // namespace kbpush::sources
