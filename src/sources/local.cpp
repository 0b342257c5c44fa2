/*
 * Uploads the files of one git ref, asking git for the list of names, then for each content and
 * commit time. NewLocalUploader() turns the configured path into the top of its working copy and
 * settles the link base before the uploader is built. TraverseAndUpload() clears the bucket if
 * requested, lists the ref and hands each path to processFile(). A file that fails is logged and
 * the walk goes on; the tally in KnowledgeTarget decides the final status.
 */
#include "sources/local.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "sources/filter.h"
#include "sources/git.h"
#include "sources/local_links.h"
#include "sources/walk.h"

namespace kbpush::sources {

namespace {

// Lexical clean of an absolute path: no ".", no "..", no doubled "/".
std::string cleanAbsolutePath(std::string_view path) {
  // The parts are views into path, joined again only at the end. "/a/./b//../c" collects a and b,
  // drops b at "..", adds c and gives "/a/c". The work is on text alone, so symbolic links are not
  // resolved.
  std::vector<std::string_view> parts;
  size_t start = 0;
  // After a trailing "/" start equals path.size(); substr() still accepts that position and gives
  // an empty part, which is dropped.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      // At the root there is nothing to go up from, so "/../a" becomes "/a".
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out.push_back('/');
    out.append(part);
  }
  return out.empty() ? "/" : out;
}

base::Result<std::string> absolutePath(const std::string& path) {
  if (path.starts_with('/')) {
    return cleanAbsolutePath(path);
  }
  std::vector<char> buffer(4096);
  // ERANGE only means the buffer is too short, so it doubles (4096, 8192, ...) and getcwd is asked
  // again; another error ends the call.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      return base::failf("getwd: {}", std::strerror(errno));
    }
    buffer.resize(buffer.size() * 2);
  }
  // An empty path or "." cleans down to the working directory itself.
  return cleanAbsolutePath(std::string(buffer.data()) + "/" + path);
}

// "/srv/repo/" gives "repo". The root stays "/": without the size check, the substr() after its
// slash would be empty.
std::string lastElement(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') {
    dir.remove_suffix(1);
  }
  auto slash = dir.rfind('/');
  return std::string(slash == std::string_view::npos || dir.size() == 1 ? dir
                                                                        : dir.substr(slash + 1));
}

}  // namespace

// Members are built in the order the class declares them, so config_ must stay declared before
// knowledge_, which reads it. clearance is kept as a reference and must outlive the uploader.
LocalUploader::LocalUploader(Config config, knowledge::BucketClearance& clearance,
                             std::string repositoryDir, std::string sourceBaseURI)
    : config_(std::move(config)),
      knowledge_(config_),
      repositoryDir_(std::move(repositoryDir)),
      sourceBaseURI_(std::move(sourceBaseURI)),
      clearance_(clearance) {}

base::Result<std::unique_ptr<LocalUploader>> NewLocalUploader(
    Config config, knowledge::BucketClearance& clearance) {
  auto absolute = absolutePath(config.RepositoryPath);
  if (!absolute) {
    return base::failWrap(
        fmt::format("failed to resolve repository path {}", config.RepositoryPath),
        absolute.error());
  }
  // Any directory inside the working copy will do. Later git commands run from the top that git
  // reports, and the project name comes from it.
  auto topLevel = runGit(*absolute, {"rev-parse", "--show-toplevel"});
  if (!topLevel) {
    return base::failWrap("repository path must be inside a git repository", topLevel.error());
  }
  // git ends the path with a line break, which would otherwise become part of the directory name.
  std::string repositoryDir(base::trimSpace(*topLevel));

  std::string sourceBaseURI(base::trimSpace(config.SourceBaseURI));
  // A configured base wins; one made of blanks alone counts as unset.
  if (sourceBaseURI.empty()) {
    // No remote, or no URL for it, simply means links without a base.
    if (auto remote = runGit(repositoryDir, {"config", "--get", "remote.origin.url"})) {
      sourceBaseURI = linkBaseFromRemote(base::trimSpace(*remote));
    }
  }
  return std::make_unique<LocalUploader>(std::move(config), clearance, std::move(repositoryDir),
                                         std::move(sourceBaseURI));
}

base::Result<RepositoryInfo> LocalUploader::GetRepositoryInfo() {
  RepositoryInfo info;
  info.Name = lastElement(repositoryDir_);
  std::string_view fullName = sourceBaseURI_;
  // Only FullName loses the trailing slashes; WebURL keeps the base as it is.
  while (fullName.ends_with('/')) {
    fullName.remove_suffix(1);
  }
  info.FullName = sourceBaseURI_.empty() ? info.Name : std::string(fullName);
  info.DefaultBranch = "HEAD";
  info.WebURL = sourceBaseURI_;
  return info;
}

std::string LocalUploader::getRefToUse() const {
  return config_.Branch.empty() ? std::string("HEAD") : config_.Branch;
}

base::Status LocalUploader::Run() {
  KB_LOG("Starting local uploader for repository path: {}", config_.RepositoryPath);
  return TraverseAndUpload();
}

base::Status LocalUploader::TraverseAndUpload() {
  // GetRepositoryInfo() has no failing path here, so its result is taken unchecked; should it gain
  // one, this line needs a check first.
  const RepositoryInfo repoInfo = *GetRepositoryInfo();
  const std::string ref = getRefToUse();

  KB_LOG("Starting to traverse local repository: {}", repositoryDir_);
  KB_LOG("Using git ref: {}", ref);
  if (!sourceBaseURI_.empty()) {
    KB_LOG("Using source base URI: {}", base::redactURL(sourceBaseURI_));
  }

  // A failed clear ends the run before anything is uploaded. It goes by the same project name that
  // the uploads carry.
  if (auto cleared = clearIfRequested(config_.Clean, clearance_, repoInfo.Name,
                                      [&] { return clearKnowledgeBucket(repoInfo.Name); });
      !cleared) {
    return cleared;
  }

  // git would read a leading "-" as an option (--output=FILE writes a file);
  // no ref name can start with one.
  if (ref.starts_with('-')) {
    return base::failf("failed to list files for ref {}: a ref cannot start with \"-\"", ref);
  }
  // -r descends into directories, and -z ends each name with a NUL and leaves it unquoted, so
  // names with line breaks or non-ASCII letters arrive as they are.
  auto listing = runGit(repositoryDir_, {"ls-tree", "-r", "-z", "--name-only", ref});
  if (!listing) {
    return base::failWrap(fmt::format("failed to list files for ref {}", ref), listing.error());
  }

  std::string_view rest = *listing;
  // For "a.txt\0b.md\0" the first NUL is at 5: "a.txt" is taken and 6 bytes are removed. rest only
  // views listing, which must stay unchanged during the loop.
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string filePath(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (filePath.empty()) {
      continue;
    }
    if (auto done = processFile(repoInfo, ref, filePath); !done) {
      logFailedFile(filePath, done.error());
    }
  }
  // Skipped files, and those whose content git could not give, never reach upload() and so are not
  // in the tally.
  return knowledge_.walkOutcome();
}

base::Status LocalUploader::processFile(const RepositoryInfo& repoInfo, const std::string& ref,
                                        const std::string& filePath) {
  // Checked first, so a skipped file costs no git process; it counts as done, not as failed.
  if (shouldSkipFile(filePath)) {
    logSkippingFile(filePath);
    return {};
  }
  auto content = runGit(repositoryDir_, {"show", ref + ":" + filePath});
  if (!content) {
    return base::failWrap(
        fmt::format("failed to get file content for {}", base::escapeControls(filePath)),
        content.error());
  }

  // The present time stands in when git log fails, prints nothing or gives a time that does not
  // parse; a missing date does not stop the upload.
  base::ZonedTime lastUpdate = base::nowLocal();
  // The path must be read literally: as a pathspec, "a[1].txt" or "*.md"
  // would match other files and date this one by them.
  base::ProcessOptions literal{.extraEnv = {{"GIT_LITERAL_PATHSPECS", "1"}}};
  // -1 keeps the newest commit, %cI prints its committer time in strict ISO form for
  // parseRFC3339(), and --follow looks past renames, which git allows for a single path only. "--"
  // keeps the path from being read as a ref or an option.
  if (auto log = runGit(repositoryDir_,
                        {"log", "-1", "--format=%cI", "--follow", ref, "--", filePath}, literal)) {
    if (auto parsed = base::parseRFC3339(base::trimSpace(*log))) {
      lastUpdate = *parsed;
    }
  }

  const std::string fileURL = buildLocalSourceURI(sourceBaseURI_, ref, filePath);
  return UploadFileToKnowledgeBucket(repoInfo.Name, filePath, fileURL, *content, lastUpdate);
}

base::Status LocalUploader::UploadFileToKnowledgeBucket(const std::string& projectName,
                                                        const std::string& filePath,
                                                        const std::string& fileURL,
                                                        std::string_view content,
                                                        const base::ZonedTime& lastUpdate) {
  return knowledge_.upload(projectName, filePath, fileURL, content, lastUpdate);
}

base::Status LocalUploader::clearKnowledgeBucket(const std::string& projectName) {
  return knowledge_.clear(projectName, ClearNotice::kPlain);
}

}  // namespace kbpush::sources
