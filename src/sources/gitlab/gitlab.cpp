#include "sources/gitlab/gitlab.h"

#include "base/base64.h"
#include "base/log.h"
#include "base/quoting.h"
#include "base/strings.h"
#include "base/time.h"
#include "sources/filter.h"
#include "sources/walk.h"

namespace kbpush::sources {

using base::escapeControls;

namespace {

// A listing names its entries by their whole path. One that is not below the
// directory listed would walk a directory again, and an empty one the root,
// with no end.
base::Status checkBelow(const std::string& directory, const std::string& entryPath) {
  if (entryPath.empty()) {
    return base::fail("tree entry has an empty path");
  }
  if (!directory.empty() &&
      !(entryPath.size() > directory.size() + 1 && entryPath.starts_with(directory) &&
        entryPath[directory.size()] == '/')) {
    return base::failf("tree entry {} is not below the directory {} that lists it",
                       base::quote(entryPath), base::quote(directory));
  }
  return {};
}

}  // namespace

GitLabUploader::GitLabUploader(Config config, knowledge::BucketClearance& clearance,
                               std::string apiRoot, const GitLabSettings& settings)
    : config_(std::move(config)),
      gitlabClient_(std::move(apiRoot), config_.GitLabToken, settings),
      knowledge_(config_),
      clearance_(clearance) {}

base::Result<std::unique_ptr<GitLabUploader>> NewGitLabUploader(
    Config config, knowledge::BucketClearance& clearance, const GitLabSettings& settings) {
  auto apiRoot =
      gitLabAPIRoot(config.GitLabBaseURL.empty() ? settings.publicURL : config.GitLabBaseURL);
  if (!apiRoot) {
    return base::failWrap("failed to create GitLab client", apiRoot.error());
  }
  return std::make_unique<GitLabUploader>(std::move(config), clearance, std::move(*apiRoot),
                                          settings);
}

base::Status GitLabUploader::Run() {
  KB_LOG("Starting GitLab uploader for repository: {}", config_.RepositoryPath);
  return TraverseAndUpload();
}

base::Result<RepositoryInfo> GitLabUploader::GetRepositoryInfo() {
  auto project = gitlabClient_.getProject(config_.RepositoryPath);
  if (!project) {
    return base::failWrap(fmt::format("failed to get project {}", config_.RepositoryPath),
                          project.error());
  }
  return RepositoryInfo{.Name = std::move(project->name),
                        .FullName = std::move(project->pathWithNamespace),
                        .DefaultBranch = std::move(project->defaultBranch),
                        .WebURL = std::move(project->webURL)};
}

std::string GitLabUploader::getBranchToUse(const RepositoryInfo& repoInfo) const {
  return config_.Branch.empty() ? repoInfo.DefaultBranch : config_.Branch;
}

base::Status GitLabUploader::TraverseAndUpload() {
  auto repoInfo = GetRepositoryInfo();
  if (!repoInfo) {
    return std::unexpected(repoInfo.error());
  }
  const std::string branch = getBranchToUse(*repoInfo);
  KB_LOG("Starting to traverse repository: {}", repoInfo->FullName);
  KB_LOG("Default branch: {}", repoInfo->DefaultBranch);
  if (!config_.Branch.empty()) {
    KB_LOG("Using specified branch: {}", branch);
  } else {
    KB_LOG("Using default branch: {}", branch);
  }
  if (repoInfo->DefaultBranch.empty()) {
    return base::failf("project {} has no default branch configured", repoInfo->FullName);
  }
  if (auto cleared = clearIfRequested(config_.Clean, clearance_, repoInfo->Name,
                                      [&] { return clearKnowledgeBucket(repoInfo->Name); });
      !cleared) {
    return cleared;
  }
  if (auto walked = traverseTree(*repoInfo, ""); !walked) {
    return walked;
  }
  return knowledge_.walkOutcome();
}

base::Status GitLabUploader::traverseTree(const RepositoryInfo& repoInfo, const std::string& path) {
  const std::string branch = getBranchToUse(repoInfo);
  const std::string pathStr = escapeControls(path.empty() ? "<root>" : path);
  auto project = gitlabClient_.getProject(config_.RepositoryPath);
  if (!project) {
    return base::failWrap("failed to get project", project.error());
  }
  auto entries = gitlabClient_.listTree(project->id, path, branch);
  if (!entries) {
    if (const auto status = entries.error().findHttpStatus()) {
      KB_LOG("GitLab API response status: {}", *status);
    }
    KB_LOG("Attempted to list tree for project ID: {}, path: '{}', ref: '{}'", project->id, pathStr,
           branch);
    return base::failWrap(fmt::format("failed to list tree for path {}", pathStr), entries.error());
  }

  for (const auto& entry : *entries) {
    if (entry.type == "blob") {
      if (auto done = processFile(repoInfo, entry.path); !done) {
        logFailedFile(entry.path, done.error());
      }
    } else if (entry.type == "tree") {
      auto walked = checkBelow(path, entry.path);
      if (walked) {
        walked = traverseTree(repoInfo, entry.path);
      }
      if (!walked) {
        logFailedDirectory(entry.path, walked.error());
      }
    } else {
      logUnknownItemType(entry.type, entry.path);
    }
  }
  return {};
}

base::Status GitLabUploader::processFile(const RepositoryInfo& repoInfo,
                                         const std::string& filePath) {
  if (shouldSkipFile(filePath)) {
    logSkippingFile(filePath);
    return {};
  }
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
  std::string content;
  if (file->encoding == "base64") {
    auto decoded = base::base64DecodeLines(file->content);
    if (!decoded) {
      return base::failWrap(
          fmt::format("failed to decode base64 content for {}", escapeControls(filePath)),
          decoded.error());
    }
    content = std::move(*decoded);
  } else {
    content = std::move(file->content);
  }
  file->content = std::string();

  const std::string fileURL = fmt::format("{}/-/blob/{}/{}", repoInfo.WebURL, branch, filePath);
  base::ZonedTime lastUpdate = base::nowLocal();
  // The date only refines the document; without it the file still goes up.
  if (!file->lastCommitID.empty()) {
    if (auto date = gitlabClient_.getCommitDate(project->id, file->lastCommitID); date && *date) {
      lastUpdate = **date;
    }
  }
  return UploadFileToKnowledgeBucket(repoInfo.Name, filePath, fileURL, content, lastUpdate);
}

base::Status GitLabUploader::UploadFileToKnowledgeBucket(const std::string& projectName,
                                                         const std::string& filePath,
                                                         const std::string& fileURL,
                                                         std::string_view content,
                                                         const base::ZonedTime& lastUpdate) {
  return knowledge_.upload(projectName, filePath, fileURL, content, lastUpdate);
}

base::Status GitLabUploader::clearKnowledgeBucket(const std::string& projectName) {
  return knowledge_.clear(projectName, ClearNotice::kPlain);
}

}  // namespace kbpush::sources
