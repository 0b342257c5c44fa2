#include "sources/local/local.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "sources/filter.h"
#include "sources/local/git.h"
#include "sources/local/git_batch.h"
#include "sources/local/git_history.h"
#include "sources/local/git_listing.h"
#include "sources/local/local_links.h"
#include "sources/local/read_ahead.h"
#include "sources/local/revision_names.h"
#include "sources/walk_log.h"

namespace kbpush::sources {

namespace {

std::string lastElement(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') {
    dir.remove_suffix(1);
  }
  auto slash = dir.rfind('/');
  return std::string(slash == std::string_view::npos || dir.size() == 1 ? dir
                                                                        : dir.substr(slash + 1));
}

// A pathspec is normalised ("a//b", "./a", "a/../b"), so only a path without
// empty, "." or ".." parts names in git log exactly what the tree lists.
bool plainComponents(std::string_view path) {
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    path.remove_prefix(slash + 1);
  }
}

// git splits "<ref>:<path>" at the first ":" outside braces; a ref with a
// ":" of its own, or with braces left open, would split elsewhere.
bool refSplitsCleanly(std::string_view ref) {
  int depth = 0;
  for (char c : ref) {
    if (c == ':') {
      return false;
    }
    if (c == '{') {
      ++depth;
    } else if (c == '}' && depth > 0) {
      --depth;
    }
  }
  return depth == 0;
}

// Without "--", "git show" refuses an argument that also names a file in the
// working tree, so such a file must go the same way.
bool namesWorkingTreeFile(const std::string& repositoryDir, const std::string& argument) {
  struct stat info {};
  const std::string path = repositoryDir + "/" + argument;
  return ::lstat(path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

}  // namespace

// How one file of a batched walk is read; a null reader means the per-file
// command.
struct BatchedFile {
  GitBlobReader* blobs = nullptr;
  std::string oid;
  HistoryPass* history = nullptr;
  std::size_t slot = 0;
  bool batchedContent = false;
  bool dated = false;
};

// One file's content, read ahead of its upload on another thread; a small
// one is also encoded there, and only its base64 is kept. A large one is
// read as it is sent.
struct ReadFile {
  base::Result<std::string> content;
  std::optional<std::string> base64;
  std::optional<GitBlobStream> stream;
};

namespace {

// How far the reading may run ahead of the uploads, in bytes held. One file
// larger than this is read only once nothing else is held.
constexpr std::size_t kReadAheadBytes = 16 * 1024 * 1024;

}  // namespace

// The reading of one walk's bytes and dates, batched or file by file, kept
// out of the uploader's header.
class LocalWalk {
 public:
  explicit LocalWalk(LocalUploader& uploader) : uploader_(uploader) {}

  // kFallBack when the listing gave nothing to walk this way; the per-file
  // walk then lists again and reports any failure in its own words. A
  // listing too large to hold fails the repository at once.
  enum class BatchedWalk { kWalked, kFallBack };
  base::Result<BatchedWalk> walkBatched(const RepositoryInfo& repoInfo, const std::string& ref);
  // `read` is the file's content when it was read ahead.
  base::Status processFile(const RepositoryInfo& repoInfo, const std::string& ref,
                           const std::string& filePath, const BatchedFile* batched = nullptr,
                           ReadFile* read = nullptr);

 private:
  ReadFile readContent(const std::string& ref, const std::string& filePath,
                       const BatchedFile* batched);
  std::optional<base::ZonedTime> lastCommitTime(const std::string& ref, const std::string& filePath,
                                                const BatchedFile* batched);
  std::vector<std::size_t> walkOrder(const TreeListing& files) const;

  LocalUploader& uploader_;
};

LocalUploader::LocalUploader(Config config, BucketClearance& clearance, std::string repositoryDir,
                             std::string sourceBaseURI, GitReading reading)
    : RepositoryFlow(
          std::move(config), clearance,
          {.platform = "local", .pathNoun = "repository path", .repositoryNoun = "repository"}),
      repositoryDir_(std::move(repositoryDir)),
      git_(repositoryDir_),
      sourceBaseURI_(std::move(sourceBaseURI)),
      reading_(reading) {}

LocalUploader::LocalUploader(Config config, BucketClearance& clearance, Git clone,
                             ClonedTree cloned)
    : RepositoryFlow(
          std::move(config), clearance,
          {.platform = "local", .pathNoun = "repository path", .repositoryNoun = "repository"}),
      repositoryDir_(clone.dir()),
      git_(std::move(clone)),
      reading_(GitReading::kBatched),
      cloned_(std::move(cloned)) {}

base::Status LocalUploader::walkClone(const RepositoryInfo& repoInfo, const std::string& ref) {
  if (auto walked = walkRepository(repoInfo, ref); !walked) {
    return walked;
  }
  return knowledge_.walkOutcome();
}

base::Result<std::unique_ptr<LocalUploader>> NewLocalUploader(Config config,
                                                              BucketClearance& clearance,
                                                              GitReading reading) {
  auto absolute = base::absolutePath(config.RepositoryPath);
  if (!absolute) {
    return base::failWrap(
        fmt::format("failed to resolve repository path {}", config.RepositoryPath),
        absolute.error());
  }
  auto topLevel = Git(*absolute).run({"rev-parse", "--show-toplevel"});
  if (!topLevel) {
    return base::failWrap("repository path must be inside a git repository", topLevel.error());
  }
  std::string repositoryDir(base::trimSpace(*topLevel));

  std::string sourceBaseURI(base::trimSpace(config.SourceBaseURI));
  if (sourceBaseURI.empty()) {
    // No remote, or no URL for it, simply means links without a base.
    if (auto remote = Git(repositoryDir).run({"config", "--get", "remote.origin.url"})) {
      sourceBaseURI = linkBaseFromRemote(base::trimSpace(*remote));
    }
  }
  return std::make_unique<LocalUploader>(std::move(config), clearance, std::move(repositoryDir),
                                         std::move(sourceBaseURI), reading);
}

base::Result<RepositoryInfo> LocalUploader::GetRepositoryInfo() {
  RepositoryInfo info;
  info.Name = lastElement(repositoryDir_);
  std::string_view fullName = sourceBaseURI_;
  while (fullName.ends_with('/')) {
    fullName.remove_suffix(1);
  }
  info.FullName = sourceBaseURI_.empty() ? info.Name : std::string(fullName);
  info.DefaultBranch = "HEAD";
  info.WebURL = sourceBaseURI_;
  return info;
}

// The ref is the configured branch or HEAD, which GetRepositoryInfo gives as
// the default branch.
void LocalUploader::logWalkStart(const RepositoryInfo& /*repoInfo*/, const std::string& ref) {
  KB_LOG("Starting to traverse local repository: {}", repositoryDir_);
  KB_LOG("Using git ref: {}", ref);
  if (!sourceBaseURI_.empty()) {
    KB_LOG("Using source base URI: {}", base::redactURL(sourceBaseURI_));
  }
}

base::Status LocalUploader::walkRepository(const RepositoryInfo& repoInfo, const std::string& ref) {
  // git would read a leading "-" as an option (--output=FILE writes a file);
  // no ref name can start with one.
  if (ref.starts_with('-')) {
    return base::failf("failed to list files for ref {}: a ref cannot start with \"-\"", ref);
  }
  LocalWalk walk(*this);
  if (reading_ == GitReading::kBatched) {
    auto walked = walk.walkBatched(repoInfo, ref);
    if (!walked) {
      return std::unexpected(walked.error());
    }
    if (*walked == LocalWalk::BatchedWalk::kWalked) {
      return {};
    }
  }
  auto listing = listTree(git_, ref, ListingForm::kNamesOnly);
  if (!listing) {
    return base::failWrap(fmt::format("failed to list files for ref {}", ref),
                          listing.error().error);
  }
  for (std::size_t i = 0; i < listing->size(); ++i) {
    const std::string filePath(listing->path(i));
    if (auto done = walk.processFile(repoInfo, ref, filePath); !done) {
      logFailedFile(filePath, done.error());
      knowledge_.fileFailed(done.error());
    }
  }
  return {};
}

base::Status LocalWalk::processFile(const RepositoryInfo& repoInfo, const std::string& ref,
                                    const std::string& filePath, const BatchedFile* batched,
                                    ReadFile* read) {
  if (shouldSkipFile(filePath)) {
    logSkippingFile(filePath);
    return {};
  }
  std::optional<ReadFile> own;
  if (read == nullptr) {
    read = &own.emplace(readContent(ref, filePath, batched));
  }
  auto content = std::move(read->content);
  const auto contentFailure = [&filePath](const base::Error& error) {
    return base::failWrap(
        fmt::format("failed to get file content for {}", base::escapeControls(filePath)), error);
  };
  if (!content) {
    return contentFailure(content.error());
  }
  std::optional<base::ZonedTime> committed = lastCommitTime(ref, filePath, batched);
  if (committed && uploader_.cloned_ && uploader_.cloned_->utcDates) {
    committed->offsetSeconds = 0;
  }
  const base::ZonedTime lastUpdate = committed.value_or(base::nowLocal());
  const std::string fileURL = uploader_.cloned_
                                  ? uploader_.cloned_->link(filePath)
                                  : buildLocalSourceURI(uploader_.sourceBaseURI_, ref, filePath);
  if (read->stream) {
    bool streamFailed = false;
    knowledge::ContentStream bytes{read->stream->size(), [&](char* buffer, std::size_t capacity) {
                                     auto got = read->stream->read(buffer, capacity);
                                     streamFailed = !got;
                                     return got;
                                   }};
    auto uploaded =
        uploader_.knowledge_.uploadStream(repoInfo.Name, filePath, fileURL, bytes, lastUpdate);
    read->stream.reset();  // the reader goes on with the next blob
    if (!uploaded && streamFailed) {
      return contentFailure(uploaded.error());
    }
    return uploaded;
  }
  if (read->base64) {
    return uploader_.knowledge_.upload(repoInfo.Name, filePath, fileURL, *content, lastUpdate,
                                       *read->base64);
  }
  return uploader_.UploadFileToKnowledgeBucket(repoInfo.Name, filePath, fileURL, *content,
                                               lastUpdate);
}

ReadFile LocalWalk::readContent(const std::string& ref, const std::string& filePath,
                                const BatchedFile* batched) {
  ReadFile file{std::string(), std::nullopt, std::nullopt};
  if (batched != nullptr && batched->blobs != nullptr) {
    // A blob too large to send from memory is read as it is sent.
    if (auto blob = batched->blobs->readOrStream(batched->oid, knowledge::kStreamContentAbove)) {
      if (auto* stream = std::get_if<GitBlobStream>(&*blob)) {
        file.stream.emplace(std::move(*stream));
      } else {
        file.content = std::move(std::get<std::string>(*blob));
      }
      return file;
    }
  }
  file.content = uploader_.git_.run({"show", ref + ":" + filePath});
  return file;
}

std::optional<base::ZonedTime> LocalWalk::lastCommitTime(const std::string& ref,
                                                         const std::string& filePath,
                                                         const BatchedFile* batched) {
  // The path must be read literally: as a pathspec, "a[1].txt" or "*.md"
  // would match other files and date this one by them.
  const base::ProcessOptions literal{.extraEnv = {{"GIT_LITERAL_PATHSPECS", "1"}}};
  auto commitTime = [&](std::vector<std::string> args) -> std::optional<base::ZonedTime> {
    if (auto log = uploader_.git_.run(args, literal)) {
      return base::parseRFC3339(base::trimSpace(*log));
    }
    return std::nullopt;
  };

  bool follow = true;
  if (batched != nullptr && batched->history != nullptr) {
    const CommitDate date = batched->history->dateOf(batched->slot);
    if (date.state == CommitDate::State::kDated) {
      return date.time;
    }
    // The history pass has already asked what the lookup below would.
    if (date.state == CommitDate::State::kNoDate) {
      return std::nullopt;
    }
    follow = date.state == CommitDate::State::kUnknown;
  }
  if (follow) {
    if (auto time = commitTime({"log", "-1", "--format=%cI", "--follow", ref, "--", filePath})) {
      return time;
    }
  }
  // --follow never shows a merge, so a file that only a merge brought in (a
  // subtree merge, say) has no commit of its own. The newest commit that
  // touched it, merges included, dates it; the time of the run would give
  // an unchanged file a new date on every run. The history pass dates such
  // files all at once, so this runs only where it could not.
  return commitTime({"log", "-1", "--format=%cI", ref, "--", filePath});
}

// The listing's own order, depth first as git lists a tree; a host whose
// listings give a directory's subdirectories before its files is walked
// that way.
std::vector<std::size_t> LocalWalk::walkOrder(const TreeListing& files) const {
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  if (!uploader_.cloned_ || !uploader_.cloned_->directoriesFirst) {
    return order;
  }
  return directoriesFirstOrder(files);
}

base::Result<LocalWalk::BatchedWalk> LocalWalk::walkBatched(const RepositoryInfo& repoInfo,
                                                            const std::string& ref) {
  if (!gitProgram()) {
    return BatchedWalk::kFallBack;
  }
  auto files = listTree(uploader_.git_, ref, ListingForm::kFull);
  if (!files) {
    // Listing again cannot end better when the tree is too large.
    if (files.error().kind == ListingFailure::Kind::kTooLarge) {
      return base::failWrap(fmt::format("failed to list files for ref {}", ref),
                            files.error().error);
    }
    return BatchedWalk::kFallBack;
  }

  std::unordered_map<std::string_view, int> seen;
  for (std::size_t i = 0; i < files->size(); ++i) {
    ++seen[files->path(i)];
  }
  const std::vector<std::size_t> order = walkOrder(*files);
  // Where "git show <ref>:<path>" could read its argument as anything but
  // this blob of this tree, it answers itself.
  const bool refSplits = refSplitsCleanly(ref) && !hasRevisionSyntax(ref);
  std::vector<std::string> datedPaths;
  std::vector<BatchedFile> plans(files->size());
  std::vector<std::size_t> revisionLike;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const std::string path(files->path(i));
    if (files->type(i) != "blob" || shouldSkipFile(path) || !plainComponents(path)) {
      continue;
    }
    plans[i].slot = datedPaths.size();
    plans[i].dated = true;
    datedPaths.push_back(path);
    if (refSplits && seen[files->path(i)] == 1 &&
        !namesWorkingTreeFile(uploader_.repositoryDir_, ref + ":" + path)) {
      plans[i].batchedContent = true;
      if (hasRevisionSyntax(path)) {
        revisionLike.push_back(i);
      }
    }
  }
  if (!revisionLike.empty()) {
    std::unordered_set<std::string_view> gitlinks;
    for (std::size_t i = 0; i < files->size(); ++i) {
      if (files->type(i) == "commit") {
        gitlinks.insert(files->path(i));
      }
    }
    std::vector<std::string> paths;
    for (std::size_t i : revisionLike) {
      paths.emplace_back(files->path(i));
    }
    const std::vector<bool> blobs = showsTheBlob(
        uploader_.git_, ref, paths, [&](std::string_view path) { return gitlinks.contains(path); });
    for (std::size_t k = 0; k < revisionLike.size(); ++k) {
      plans[revisionLike[k]].batchedContent = blobs[k];
    }
  }
  // In the order the contents will be read.
  std::vector<std::string> plannedOids;
  for (const std::size_t i : order) {
    if (plans[i].batchedContent) {
      plans[i].oid = files->oid(i);
      plannedOids.push_back(plans[i].oid);
    }
  }

  // A hosted walk logs a submodule and reads nothing of it.
  const auto submodule = [&](std::size_t i) {
    return uploader_.cloned_ && files->type(i) != "blob";
  };

  HistoryPass history(uploader_.git_, ref, datedPaths);
  GitBlobReader blobs(uploader_.git_, std::move(plannedOids));
  // While git walks the history, which a blobless clone holds whole.
  if (uploader_.cloned_ && uploader_.cloned_->fetchBlobs) {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < files->size(); ++i) {
      if (files->type(i) == "blob" && !shouldSkipFile(files->path(i))) {
        kept.push_back(files->oid(i));
      }
    }
    if (auto fetched = uploader_.cloned_->fetchBlobs(kept); !fetched) {
      return std::unexpected(fetched.error());
    }
  }
  std::vector<std::size_t> read;
  for (const std::size_t i : order) {
    BatchedFile& plan = plans[i];
    if (plan.batchedContent) {
      plan.blobs = &blobs;
    }
    if (plan.dated) {
      plan.history = &history;
    }
    if (!shouldSkipFile(files->path(i)) && !submodule(i)) {
      read.push_back(i);
    }
  }
  // The contents are read (and small ones encoded) on a thread of their
  // own while the files before them are dated and uploaded; requests and
  // log lines stay on this thread, in the order of the tree.
  ReadAhead<ReadFile> ahead(
      read.size(), kReadAheadBytes,
      [&](std::size_t k) {
        const std::size_t i = read[k];
        ReadFile file = readContent(ref, std::string(files->path(i)), &plans[i]);
        if (file.content && !file.stream) {
          file.base64 = KnowledgeTarget::encodeAhead(*file.content);
        }
        if (file.base64) {
          file.content->clear();
          file.content->shrink_to_fit();
        }
        return file;
      },
      [](const ReadFile& file) {
        return (file.content ? file.content->size() : 0) + (file.base64 ? file.base64->size() : 0);
      });
  // Whatever ends the walk, the reading thread must not wait on a stream
  // that nobody will read.
  struct StopReading {
    GitBlobReader& blobs;
    ~StopReading() { blobs.stop(); }
  } stopReading{blobs};
  std::size_t taken = 0;
  for (const std::size_t i : order) {
    const std::string filePath(files->path(i));
    if (submodule(i)) {
      logUnknownItemType(files->type(i), filePath);
      continue;
    }
    std::optional<ReadFile> file;
    if (taken < read.size() && read[taken] == i) {
      file.emplace(ahead.take());
      ++taken;
    }
    if (auto done = processFile(repoInfo, ref, filePath, &plans[i], file ? &*file : nullptr);
        !done) {
      logFailedFile(filePath, done.error());
      uploader_.knowledge_.fileFailed(done.error());
    }
  }
  return BatchedWalk::kWalked;
}

}  // namespace kbpush::sources
