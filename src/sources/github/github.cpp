#include "sources/github/github.h"

#include <fmt/format.h>

#include "base/base64.h"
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

GitHubUploader::GitHubUploader(Config config, BucketClearance& clearance, std::string apiRoot,
                               const GitHubSettings& settings)
    : HostedRepositoryFlow(std::move(config), clearance,
                           {.platform = "GitHub",
                            .pathNoun = "repository",
                            .repositoryNoun = "repository",
                            .clearNotice = ClearNotice::kMayTakeAWhile},
                           EntryNames::kInDirectory, DirectoryKeys::kById),
      githubClient_(config_.GitHubToken, std::move(apiRoot), settings) {
  const auto parts = base::splitKeepEmpty(config_.RepositoryPath, '/');
  owner_ = parts.front();
  repo_ = parts.size() > 1 ? parts[1] : std::string();
}

base::Result<std::unique_ptr<GitHubUploader>> NewGitHubUploader(Config config,
                                                                BucketClearance& clearance,
                                                                const GitHubSettings& settings) {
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

base::Result<std::string> GitHubUploader::rootID(const RepositoryInfo& repoInfo) {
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

base::Result<std::vector<RemoteEntry>> GitHubUploader::listDirectory(
    const std::string& path, const std::string& sha, const std::string& /*branchToUse*/) {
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
  std::vector<RemoteEntry> entries;
  const auto tree = reply->find("tree");
  if (tree == reply->end() || tree->is_null()) {
    return entries;
  }
  if (!tree->is_array()) {
    return failed(base::Error("reply field \"tree\" is not a list"));
  }
  for (std::size_t i = 0; i < tree->size(); ++i) {
    RemoteEntry entry;
    const std::pair<std::string*, const char*> fields[] = {
        {&entry.name, "path"}, {&entry.type, "type"}, {&entry.id, "sha"}};
    for (auto [field, key] : fields) {
      auto value = textField((*tree)[i], key);
      if (!value) {
        return failed(base::Error::wrap(fmt::format("tree entry {}", i + 1), value.error()));
      }
      *field = std::move(*value);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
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

}  // namespace kbpush::sources
