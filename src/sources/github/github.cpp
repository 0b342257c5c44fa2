#include "sources/github/github.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "sources/filter.h"
#include "sources/walk.h"

namespace kbpush::sources {

namespace {

base::Error wrapFor(std::string_view context, std::string_view path, const base::Error& cause) {
  return base::Error::wrap(fmt::format("{} {}", context, base::escapeControls(path)), cause);
}

// The bytes of a content reply, as its "encoding" says to read "content".
base::Result<std::string> decodeContent(const Json& reply) {
  // A directory's listing is the one other shape this request answers with.
  if (auto isObject = expectObject(reply, "reply"); !isObject) {
    return std::unexpected(isObject.error());
  }
  auto encoding = textField(reply, "encoding");
  if (!encoding) {
    return std::unexpected(encoding.error());
  }
  const auto content = reply.find("content");
  const bool hasContent = content != reply.end() && !content->is_null();
  if (hasContent && !content->is_string()) {
    return std::unexpected(textField(reply, "content").error());
  }
  if (encoding->empty()) {
    return hasContent ? content->get<std::string>() : std::string();
  }
  if (*encoding == "base64") {
    if (!hasContent) {
      return base::fail("malformed response: base64 encoding of null content");
    }
    return base::base64DecodeLines(content->get_ref<const std::string&>());
  }
  if (*encoding == "none") {
    return base::fail(
        "unsupported content encoding: none, this may occur when file size > 1 MB, if that is "
        "the case consider downloading the file instead");
  }
  return base::failf("unsupported content encoding: {}", *encoding);
}

// The committer date of the first commit of a listing; nullopt when the
// listing holds none or not in the expected shape.
std::optional<base::ZonedTime> firstCommitDate(const Json& commits) {
  if (!commits.is_array() || commits.empty()) {
    return std::nullopt;
  }
  const Json* node = &commits.front();
  for (const char* key : {"commit", "committer", "date"}) {
    if (!node->is_object()) {
      return std::nullopt;
    }
    const auto it = node->find(key);
    if (it == node->end()) {
      return std::nullopt;
    }
    node = &*it;
  }
  if (!node->is_string()) {
    return std::nullopt;
  }
  return base::parseRFC3339(node->get_ref<const std::string&>());
}

}  // namespace

GitHubUploader::GitHubUploader(Config config, knowledge::BucketClearance& clearance,
                               std::string apiRoot, const GitHubSettings& settings)
    : config_(std::move(config)),
      githubClient_(config_.GitHubToken, std::move(apiRoot), settings),
      knowledge_(config_),
      clearance_(clearance) {
  const auto parts = base::splitKeepEmpty(config_.RepositoryPath, '/');
  owner_ = parts.front();
  repo_ = parts.size() > 1 ? parts[1] : std::string();
}

base::Result<std::unique_ptr<GitHubUploader>> NewGitHubUploader(
    Config config, knowledge::BucketClearance& clearance, const GitHubSettings& settings) {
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

base::Status GitHubUploader::Run() {
  KB_LOG("Starting GitHub uploader for repository: {}", config_.RepositoryPath);
  return TraverseAndUpload();
}

base::Result<RepositoryInfo> GitHubUploader::GetRepositoryInfo() {
  if (base::splitKeepEmpty(config_.RepositoryPath, '/').size() != 2) {
    return base::failf("repository path must be in format 'owner/repo', got: {}",
                       config_.RepositoryPath);
  }
  const auto failed = [&](const base::Error& cause) {
    return base::failWrap(fmt::format("failed to get repository {}", config_.RepositoryPath),
                          cause);
  };
  auto reply = githubClient_.getRepository(owner_, repo_);
  if (!reply) {
    return failed(reply.error());
  }
  RepositoryInfo info;
  const std::pair<std::string*, const char*> fields[] = {{&info.Name, "name"},
                                                         {&info.FullName, "full_name"},
                                                         {&info.DefaultBranch, "default_branch"},
                                                         {&info.WebURL, "html_url"}};
  for (auto [field, key] : fields) {
    auto value = textField(*reply, key);
    if (!value) {
      return failed(value.error());
    }
    *field = std::move(*value);
  }
  return info;
}

std::string GitHubUploader::getBranchToUse(const RepositoryInfo& repoInfo) const {
  return config_.Branch.empty() ? repoInfo.DefaultBranch : config_.Branch;
}

base::Status GitHubUploader::TraverseAndUpload() {
  auto repoInfo = GetRepositoryInfo();
  if (!repoInfo) {
    return std::unexpected(repoInfo.error());
  }
  const std::string branchToUse = getBranchToUse(*repoInfo);
  KB_LOG("Starting to traverse repository: {}", repoInfo->FullName);
  KB_LOG("Default branch: {}", repoInfo->DefaultBranch);
  if (!config_.Branch.empty()) {
    KB_LOG("Using specified branch: {}", branchToUse);
  } else {
    KB_LOG("Using default branch: {}", branchToUse);
  }
  if (repoInfo->DefaultBranch.empty()) {
    return base::failf("repository {} has no default branch configured", repoInfo->FullName);
  }
  if (auto cleared = clearIfRequested(config_.Clean, clearance_, repoInfo->Name,
                                      [&] { return clearKnowledgeBucket(repoInfo->Name); });
      !cleared) {
    return cleared;
  }
  if (auto walked = traverseTree(*repoInfo, "", ""); !walked) {
    return walked;
  }
  return knowledge_.walkOutcome();
}

base::Result<std::string> GitHubUploader::rootTreeSHA(const RepositoryInfo& repoInfo) {
  const std::string branchToUse = getBranchToUse(repoInfo);
  const auto refFailed = [&](const base::Error& cause) {
    return base::failWrap(fmt::format("failed to get ref for branch {}", branchToUse), cause);
  };
  auto ref = githubClient_.getRef(owner_, repo_, branchToUse);
  if (!ref) {
    return refFailed(ref.error());
  }
  auto object = objectField(*ref, "object");
  if (!object) {
    return refFailed(object.error());
  }
  auto commitSHA = textField(*object, "sha");
  if (!commitSHA) {
    return refFailed(commitSHA.error());
  }

  auto commit = githubClient_.getCommit(owner_, repo_, *commitSHA);
  if (!commit) {
    return base::failWrap("failed to get commit", commit.error());
  }
  auto tree = objectField(*commit, "tree");
  if (!tree) {
    return base::failWrap("failed to get commit", tree.error());
  }
  auto treeSHA = textField(*tree, "sha");
  if (!treeSHA) {
    return base::failWrap("failed to get commit", treeSHA.error());
  }
  return *treeSHA;
}

base::Result<GitHubUploader::OpenDirectory> GitHubUploader::listDirectory(const std::string& path,
                                                                          const std::string& sha) {
  const auto failed = [&](const base::Error& cause) {
    return std::unexpected(wrapFor("failed to get tree for path", path, cause));
  };
  auto reply = githubClient_.getTree(owner_, repo_, sha);
  if (!reply) {
    return failed(reply.error());
  }
  if (auto isObject = expectObject(*reply, "reply"); !isObject) {
    return failed(isObject.error());
  }
  OpenDirectory directory{path, sha, {}};
  const auto tree = reply->find("tree");
  if (tree == reply->end() || tree->is_null()) {
    return directory;
  }
  if (!tree->is_array()) {
    return failed(base::Error("reply field \"tree\" is not a list"));
  }
  for (std::size_t i = 0; i < tree->size(); ++i) {
    TreeEntry entry;
    const std::pair<std::string*, const char*> fields[] = {
        {&entry.path, "path"}, {&entry.type, "type"}, {&entry.sha, "sha"}};
    for (auto [field, key] : fields) {
      auto value = textField((*tree)[i], key);
      if (!value) {
        return failed(base::Error::wrap(fmt::format("tree entry {}", i + 1), value.error()));
      }
      *field = std::move(*value);
    }
    directory.entries.push_back(std::move(entry));
  }
  return directory;
}

// Depth first in the order of the replies, like a recursion over the
// subdirectories, but with the open directories on a list of our own: a
// deeply nested repository cannot exhaust the stack, and a tree that names
// a directory above it is seen and refused instead of walked forever.
base::Status GitHubUploader::traverseTree(const RepositoryInfo& repoInfo, const std::string& path,
                                          const std::string& sha) {
  std::string treeSHA = sha;
  if (treeSHA.empty()) {
    auto root = rootTreeSHA(repoInfo);
    if (!root) {
      return std::unexpected(root.error());
    }
    treeSHA = std::move(*root);
  }
  auto top = listDirectory(path, treeSHA);
  if (!top) {
    return std::unexpected(top.error());
  }
  std::vector<OpenDirectory> open;
  open.push_back(std::move(*top));

  while (!open.empty()) {
    OpenDirectory& directory = open.back();
    if (directory.next == directory.entries.size()) {
      open.pop_back();
      continue;
    }
    const TreeEntry entry = std::move(directory.entries[directory.next++]);
    const std::string entryPath =
        directory.path.empty() ? entry.path : directory.path + "/" + entry.path;

    if (entry.type == "blob") {
      if (auto done = processFile(repoInfo, entryPath); !done) {
        logFailedFile(entryPath, done.error());
      }
    } else if (entry.type == "tree") {
      // An empty SHA would name the root again and restart the walk.
      if (entry.sha.empty()) {
        logFailedDirectory(entryPath, base::Error("tree entry has no SHA"));
        continue;
      }
      const bool cycle = std::any_of(open.begin(), open.end(),
                                     [&](const OpenDirectory& d) { return d.sha == entry.sha; });
      if (cycle) {
        logFailedDirectory(
            entryPath,
            base::Error(fmt::format(
                "tree {} is a directory above this one, so it would contain itself", entry.sha)));
        continue;
      }
      auto subdirectory = listDirectory(entryPath, entry.sha);
      if (!subdirectory) {
        logFailedDirectory(entryPath, subdirectory.error());
        continue;
      }
      open.push_back(std::move(*subdirectory));
    } else {
      logUnknownItemType(entry.type, entryPath);
    }
  }
  return {};
}

base::Status GitHubUploader::processFile(const RepositoryInfo& repoInfo,
                                         const std::string& filePath) {
  if (shouldSkipFile(filePath)) {
    logSkippingFile(filePath);
    return {};
  }
  const std::string branchToUse = getBranchToUse(repoInfo);
  auto reply = githubClient_.getContents(owner_, repo_, filePath, branchToUse);
  if (!reply) {
    return std::unexpected(wrapFor("failed to get file content for", filePath, reply.error()));
  }
  auto content = decodeContent(*reply);
  if (!content) {
    return std::unexpected(wrapFor("failed to decode content for", filePath, content.error()));
  }
  // Links are read by people: the branch and path stay as they are.
  const std::string fileURL = fmt::format("{}/blob/{}/{}", repoInfo.WebURL, branchToUse, filePath);
  return UploadFileToKnowledgeBucket(repoInfo.Name, filePath, fileURL, *content,
                                     lastUpdate(filePath, branchToUse));
}

// The date of the newest commit on the branch in use that touched the file,
// or now when GitHub names none. Without --branch GitHub lists the default
// branch, which is the branch in use; with it, the branch is named, so a
// file is not dated by another branch's history.
base::ZonedTime GitHubUploader::lastUpdate(const std::string& filePath,
                                           const std::string& branchToUse) {
  const base::ZonedTime now = base::nowLocal();
  auto commits = githubClient_.listCommits(owner_, repo_, filePath,
                                           config_.Branch.empty() ? std::string() : branchToUse);
  if (!commits) {
    return now;
  }
  return firstCommitDate(*commits).value_or(now);
}

base::Status GitHubUploader::UploadFileToKnowledgeBucket(const std::string& projectName,
                                                         const std::string& filePath,
                                                         const std::string& fileURL,
                                                         std::string_view content,
                                                         const base::ZonedTime& lastUpdate) {
  return knowledge_.upload(projectName, filePath, fileURL, content, lastUpdate);
}

base::Status GitHubUploader::clearKnowledgeBucket(const std::string& projectName) {
  return knowledge_.clear(projectName, ClearNotice::kMayTakeAWhile);
}

}  // namespace kbpush::sources
