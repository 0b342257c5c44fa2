#include "sources/local/git_history.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "base/process.h"

namespace kbpush::sources {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

PathMatcher::PathMatcher(const std::vector<std::string>& paths) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    byPath_[paths[i]].push_back(i);
  }
}

CommitDateIndex::CommitDateIndex(const std::vector<std::string>& paths)
    : paths_(paths), dates_(paths.size()), remaining_(paths.size()) {}

bool CommitDateIndex::feed(std::string_view bytes) {
  while (!broken_ && !bytes.empty()) {
    const void* nul = std::memchr(bytes.data(), '\0', bytes.size());
    if (nul == nullptr) {
      partial_.append(bytes);
      return true;
    }
    const std::size_t length = static_cast<const char*>(nul) - bytes.data();
    if (partial_.empty()) {
      broken_ = !token(bytes.substr(0, length));
    } else {
      partial_.append(bytes.substr(0, length));
      broken_ = !token(partial_);
      partial_.clear();
    }
    bytes.remove_prefix(length + 1);
  }
  return !broken_;
}

// Each commit is "\0" + its time + "\0", then, when it lists any, its names
// each ended by "\0", the first one after a "\n". A name is never empty, so
// an empty piece always starts the next commit.
bool CommitDateIndex::token(std::string_view text) {
  switch (expect_) {
    case Expect::kMarker:
      expect_ = Expect::kDate;
      return text.empty();
    case Expect::kDate:
      commitDateText_.assign(text);
      commitDate_.reset();
      expect_ = Expect::kFirstName;
      return !text.empty();
    case Expect::kFirstName:
      if (text.empty()) {
        expect_ = Expect::kDate;
        return true;
      }
      if (!text.starts_with('\n')) {
        return false;
      }
      name(text.substr(1));
      expect_ = Expect::kName;
      return true;
    case Expect::kName:
      if (text.empty()) {
        expect_ = Expect::kDate;
      } else {
        name(text);
      }
      return true;
  }
  return false;
}

void CommitDateIndex::name(std::string_view path) {
  if (remaining_ != 0) {
    paths_.forEach(path, [this](std::size_t index) { settle(index); });
  }
}

void CommitDateIndex::settle(std::size_t index) {
  CommitDate& date = dates_[index];
  if (date.state != CommitDate::State::kPending) {
    return;
  }
  if (!commitDate_) {
    commitDate_ = base::parseRFC3339(commitDateText_);
  }
  // The first commit decides, also when its time is unreadable: a per-file
  // lookup would not look further either.
  if (*commitDate_) {
    date = {CommitDate::State::kDated, **commitDate_};
  } else {
    date.state = CommitDate::State::kUnreadable;
  }
  --remaining_;
}

void CommitDateIndex::endPending(CommitDate::State state) {
  for (CommitDate& date : dates_) {
    if (date.state == CommitDate::State::kPending) {
      date.state = state;
    }
  }
  remaining_ = 0;
}

bool CommitDateIndex::finish() {
  if (broken_ || !partial_.empty() || expect_ == Expect::kDate) {
    abandon();
    return false;
  }
  endPending(CommitDate::State::kUndated);
  return true;
}

void CommitDateIndex::abandon() {
  broken_ = true;
  endPending(CommitDate::State::kUnknown);
}

namespace {

// Splits bytes into pieces ended by `end`, carrying an unfinished piece over
// in partial; stops early once take refuses a piece.
template <typename Take>
bool splitPieces(std::string_view bytes, char end, std::string& partial, Take&& take) {
  while (!bytes.empty()) {
    const void* found = std::memchr(bytes.data(), end, bytes.size());
    if (found == nullptr) {
      partial.append(bytes);
      return true;
    }
    const std::size_t length = static_cast<const char*>(found) - bytes.data();
    bool taken;
    if (partial.empty()) {
      taken = take(bytes.substr(0, length));
    } else {
      partial.append(bytes.substr(0, length));
      taken = take(std::string_view(partial));
      partial.clear();
    }
    if (!taken) {
      return false;
    }
    bytes.remove_prefix(length + 1);
  }
  return true;
}

bool isObjectId(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::uint32_t CommitGraph::intern(std::string_view id) {
  auto [at, added] = index_.try_emplace(std::string(id), static_cast<std::uint32_t>(ids_.size()));
  if (added) {
    ids_.push_back(&at->first);
    spans_.emplace_back(0, 0);
    listed_.push_back(false);
  }
  return at->second;
}

bool CommitGraph::line(std::string_view text) {
  std::size_t space = text.find(' ');
  const std::string_view id = text.substr(0, space);
  if (!isObjectId(id)) {
    return false;
  }
  const std::uint32_t commit = intern(id);
  if (listed_[commit]) {
    return false;
  }
  listed_[commit] = true;
  ++listedCount_;
  const auto start = static_cast<std::uint32_t>(parentList_.size());
  while (space != std::string_view::npos) {
    text.remove_prefix(space + 1);
    space = text.find(' ');
    const std::string_view parent = text.substr(0, space);
    if (parent.size() != id.size() || !isObjectId(parent)) {
      return false;
    }
    parentList_.push_back(intern(parent));
  }
  spans_[commit] = {start, static_cast<std::uint32_t>(parentList_.size()) - start};
  return true;
}

bool CommitGraph::feed(std::string_view bytes) {
  if (!broken_) {
    broken_ =
        !splitPieces(bytes, '\n', partial_, [this](std::string_view text) { return line(text); });
  }
  return !broken_;
}

bool CommitGraph::finish() {
  if (broken_ || !partial_.empty() || listedCount_ != ids_.size() || ids_.empty()) {
    return false;
  }
  std::vector<bool> isParent(ids_.size());
  for (std::uint32_t parent : parentList_) {
    isParent[parent] = true;
  }
  for (std::uint32_t commit = 0; commit < ids_.size(); ++commit) {
    if (!isParent[commit] && commit != tip()) {
      return false;
    }
  }
  return !isParent[tip()];
}

std::optional<std::uint32_t> CommitGraph::find(std::string_view id) const {
  if (auto found = index_.find(id); found != index_.end()) {
    return found->second;
  }
  return std::nullopt;
}

MergeDiffIndex::MergeDiffIndex(const CommitGraph& graph, const std::vector<std::string>& paths)
    : graph_(graph), paths_(paths) {}

bool MergeDiffIndex::feed(std::string_view bytes) {
  if (!broken_) {
    broken_ =
        !splitPieces(bytes, '\0', partial_, [this](std::string_view text) { return token(text); });
  }
  return !broken_;
}

bool MergeDiffIndex::finish() {
  for (auto& [diff, paths] : touched_) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  }
  inDiff_ = false;  // the next output, if any, starts anew
  return !broken_ && partial_.empty();
}

// A header starts with the id of a merge of the graph and a blank; no name
// does, as no asked path does (the caller leaves such paths out), and the
// pathspec only lets through names below the asked paths' first parts.
bool MergeDiffIndex::token(std::string_view text) {
  const std::size_t blank = text.find(' ');
  const std::optional<std::uint32_t> merge =
      blank == std::string_view::npos ? std::nullopt : graph_.find(text.substr(0, blank));
  if (!merge) {
    if (!inDiff_ || text.empty()) {
      return false;
    }
    for (std::uint64_t diff : current_) {
      paths_.forEach(text, [&](std::size_t path) { touched_[diff].push_back(path); });
    }
    return true;
  }
  const std::span<const std::uint32_t> parents = graph_.parents(*merge);
  if (parents.size() < 2) {
    return false;
  }
  // Without "(from <parent>)" every diff of the merge is empty and no name
  // follows; a subject that starts like one is harmless, as no name follows
  // it either. A parent named twice gives the same diff twice.
  current_.clear();
  std::string_view rest = text.substr(blank + 1);
  constexpr std::string_view kFrom = "(from ";
  if (rest.starts_with(kFrom)) {
    rest.remove_prefix(kFrom.size());
    if (auto parent = graph_.find(rest.substr(0, rest.find(')')))) {
      for (std::size_t i = 0; i < parents.size(); ++i) {
        if (parents[i] == *parent) {
          current_.push_back(key(*merge, i));
        }
      }
    }
  }
  inDiff_ = !current_.empty();
  return true;
}

bool MergeDiffIndex::touches(std::uint32_t merge, std::size_t parent, std::size_t path) const {
  auto found = touched_.find(key(merge, parent));
  return found != touched_.end() &&
         std::binary_search(found->second.begin(), found->second.end(), path);
}

std::vector<std::optional<std::uint32_t>> followSimplifiedHistory(const CommitGraph& graph,
                                                                  const MergeDiffIndex& diffs,
                                                                  std::size_t pathCount) {
  std::vector<std::optional<std::uint32_t>> shown(pathCount);
  // Paths that share a chain so far walk it together, and part where a
  // merge sends them to different parents.
  struct Walk {
    std::uint32_t commit;
    std::vector<std::size_t> paths;
  };
  std::vector<Walk> walks;
  walks.push_back({graph.tip(), {}});
  for (std::size_t path = 0; path < pathCount; ++path) {
    walks.back().paths.push_back(path);
  }
  while (!walks.empty()) {
    Walk walk = std::move(walks.back());
    walks.pop_back();
    for (;;) {
      const std::span<const std::uint32_t> parents = graph.parents(walk.commit);
      if (parents.empty()) {
        break;  // a root without the paths: nothing shown
      }
      if (parents.size() == 1) {
        walk.commit = parents.front();
        continue;
      }
      std::vector<std::vector<std::size_t>> byParent(parents.size());
      for (std::size_t path : walk.paths) {
        std::size_t parent = 0;
        while (parent < parents.size() && diffs.touches(walk.commit, parent, path)) {
          ++parent;
        }
        if (parent == parents.size()) {
          shown[path] = walk.commit;
        } else {
          byParent[parent].push_back(path);
        }
      }
      std::optional<std::size_t> next;
      for (std::size_t parent = 0; parent < parents.size(); ++parent) {
        if (byParent[parent].empty()) {
          continue;
        }
        if (next) {
          walks.push_back({parents[parent], std::move(byParent[parent])});
        } else {
          next = parent;
        }
      }
      if (!next) {
        break;
      }
      walk.paths = std::move(byParent[*next]);
      walk.commit = parents[*next];
    }
  }
  return shown;
}

namespace {

// Runs git and hands its output to feed as it arrives. False when git could
// not start, was stopped, failed, or feed refused its output.
bool streamGit(const Git& repository, const std::vector<std::string>& args,
               const std::function<bool(std::string_view)>& feed,
               const std::function<bool(base::PipeProcess*)>& track) {
  // The asked paths are names, never patterns; git's output is read in
  // large pieces, not flushed commit by commit.
  auto started =
      repository.start(args, base::ChildInput::kNone,
                       {.extraEnv = {{"GIT_LITERAL_PATHSPECS", "1"}, {"GIT_FLUSH", "0"}}});
  if (!started) {
    return false;
  }
  base::PipeProcess git = std::move(*started);
  bool fed = track(&git);
  try {
    std::string buffer(kChunk, '\0');
    while (fed) {
      auto got = git.read(buffer.data(), buffer.size());
      if (!got) {
        fed = false;
      } else if (*got == 0) {
        break;
      } else {
        fed = feed(std::string_view(buffer.data(), *got));
      }
    }
  } catch (const std::exception&) {
    fed = false;
  }
  const bool stopped = !track(nullptr);
  if (!fed) {
    git.signal(SIGTERM);
  }
  return git.wait().succeeded() && fed && !stopped;
}

// The first part of every path, as the pathspecs of the merge diffs: git
// matches each entry against every pathspec, so a few directories cost it
// far less than many files.
std::vector<std::string> firstParts(const std::vector<std::string>& paths) {
  std::vector<std::string> parts;
  for (const std::string& path : paths) {
    parts.push_back(path.substr(0, path.find('/')));
  }
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  return parts;
}

// With log.follow a single pathspec is followed through renames, which
// shows no merge; with log.showSignature a signed commit's check is printed
// before its time, which then does not parse; without log.showRoot the walk
// lists no root's files, so a path that only a root has would look
// merge-only. In each case the per-path lookup stays.
bool perPathLookupIsPlain(const Git& git) {
  auto config = git.collect(
      {"config", "--type=bool", "--get-regexp", "^log\\.(follow|showroot|showsignature)$"});
  // Status 1: neither is set.
  if (!config || config->termSignal != 0 || (config->exitCode != 0 && config->exitCode != 1)) {
    return false;
  }
  std::string_view rest = config->out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line == "log.follow true" || line == "log.showroot false" ||
        line == "log.showsignature true") {
      return false;
    }
  }
  return true;
}

// A name that starts with a commit's id and a blank would read as a header
// of the merge diffs; such a path stays with the per-path lookup.
bool readsAsMergeHeader(std::string_view path) {
  const std::string_view first = path.substr(0, path.find('/'));
  return isObjectId(first.substr(0, first.find(' '))) && first.find(' ') != std::string_view::npos;
}

// The graph the chains of merges are followed in, or nullopt where the
// per-path lookup stays: "<commit>^@" starts the walk at every parent (a
// single commit is the only start the chain follows), a configuration
// changes what the lookup does, or git cannot tell the graph.
std::optional<CommitGraph> mergeGraph(const Git& git, const std::string& ref,
                                      const std::function<bool(base::PipeProcess*)>& track) {
  if (ref.find("^@") != std::string::npos || !perPathLookupIsPlain(git)) {
    return std::nullopt;
  }
  CommitGraph graph;
  if (!streamGit(
          git, {"rev-list", "--parents", ref, "--"},
          [&](std::string_view bytes) { return graph.feed(bytes); }, track) ||
      !graph.finish()) {
    return std::nullopt;
  }
  return graph;
}

// dateMergeOnlyPaths once the graph is known.
std::vector<CommitDate> dateMergeOnlyPathsIn(const Git& git, const std::string& ref,
                                             const CommitGraph& graph,
                                             const std::vector<std::string>& paths,
                                             const std::function<bool(base::PipeProcess*)>& track) {
  std::vector<CommitDate> dates(paths.size(), CommitDate{.state = CommitDate::State::kUndated});
  std::vector<std::string> asked;
  std::vector<std::size_t> askedFrom;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!readsAsMergeHeader(paths[i])) {
      asked.push_back(paths[i]);
      askedFrom.push_back(i);
    }
  }
  if (asked.empty()) {
    return dates;
  }

  // --sparse spares git the diff of every commit with one parent, which
  // --full-history would otherwise compare; a merge is diffed against each
  // parent (whatever log.diffMerges says), and only oneline names the
  // parent of each diff.
  MergeDiffIndex diffs(graph, asked);
  std::vector<std::string> argv = {"-c",
                                   "log.follow=false",
                                   "log",
                                   "--merges",
                                   "--full-history",
                                   "--sparse",
                                   "--diff-merges=separate",
                                   "--pretty=oneline",
                                   "--no-abbrev-commit",
                                   "--no-decorate",
                                   "--no-notes",
                                   "--no-color",
                                   "--no-show-signature",
                                   "--name-only",
                                   "--no-renames",
                                   "--ignore-submodules=none",
                                   "-z",
                                   ref,
                                   "--"};
  // Many first parts are shared out over a few passes, each cheap to match;
  // a pass without a pathspec would list every name, headers' look-alikes
  // among them.
  const std::vector<std::string> pathspec = firstParts(asked);
  constexpr std::size_t kPartsPerPass = 256;
  const std::size_t fixedArgs = argv.size();
  auto feedDiffs = [&](std::string_view bytes) { return diffs.feed(bytes); };
  for (std::size_t from = 0; from < pathspec.size(); from += kPartsPerPass) {
    argv.resize(fixedArgs);
    argv.insert(argv.end(), pathspec.begin() + from,
                pathspec.begin() + std::min(pathspec.size(), from + kPartsPerPass));
    if (!streamGit(git, argv, feedDiffs, track) || !diffs.finish()) {
      return dates;
    }
  }

  const std::vector<std::optional<std::uint32_t>> shown =
      followSimplifiedHistory(graph, diffs, asked.size());
  std::vector<std::uint32_t> merges;
  for (const auto& commit : shown) {
    if (commit) {
      merges.push_back(*commit);
    }
  }
  std::sort(merges.begin(), merges.end());
  merges.erase(std::unique(merges.begin(), merges.end()), merges.end());
  // The times exactly as the per-path lookup prints them, offset and all.
  std::unordered_map<std::uint32_t, std::optional<base::ZonedTime>> times;
  constexpr std::size_t kPerCall = 1000;
  for (std::size_t from = 0; from < merges.size(); from += kPerCall) {
    std::vector<std::string> show = {"log", "--no-walk", "--no-show-signature", "--no-color",
                                     "--format=%H %cI"};
    for (std::size_t i = from; i < std::min(merges.size(), from + kPerCall); ++i) {
      show.emplace_back(graph.id(merges[i]));
    }
    show.emplace_back("--");
    std::string partial;
    auto line = [&](std::string_view text) {
      const std::size_t blank = text.find(' ');
      const std::optional<std::uint32_t> commit =
          blank == std::string_view::npos ? std::nullopt : graph.find(text.substr(0, blank));
      if (!commit) {
        return false;
      }
      times[*commit] = base::parseRFC3339(text.substr(blank + 1));
      return true;
    };
    if (!streamGit(
            git, show,
            [&](std::string_view bytes) { return splitPieces(bytes, '\n', partial, line); },
            track) ||
        !partial.empty()) {
      return dates;
    }
  }

  for (std::size_t k = 0; k < asked.size(); ++k) {
    if (shown[k] && !times.contains(*shown[k])) {
      return dates;  // git left one out: still all undated
    }
  }
  for (std::size_t k = 0; k < asked.size(); ++k) {
    CommitDate& date = dates[askedFrom[k]];
    date.state = CommitDate::State::kNoDate;
    if (shown[k]) {
      if (const auto& time = times.at(*shown[k])) {
        date = {CommitDate::State::kDated, *time};
      }
    }
  }
  return dates;
}

}  // namespace

std::vector<CommitDate> dateMergeOnlyPaths(const Git& git, const std::string& ref,
                                           const std::vector<std::string>& paths,
                                           const std::function<bool(base::PipeProcess*)>& track) {
  if (std::all_of(paths.begin(), paths.end(), readsAsMergeHeader)) {
    return std::vector<CommitDate>(paths.size(), CommitDate{.state = CommitDate::State::kUndated});
  }
  const std::optional<CommitGraph> graph = mergeGraph(git, ref, track);
  if (!graph) {
    return std::vector<CommitDate>(paths.size(), CommitDate{.state = CommitDate::State::kUndated});
  }
  return dateMergeOnlyPathsIn(git, ref, *graph, paths, track);
}

HistoryPass::HistoryPass(const Git& git, const std::string& ref,
                         const std::vector<std::string>& paths, HistorySplit split)
    : paths_(paths) {
  if (paths.empty()) {
    started_ = true;
    mergePassDone_ = true;
    return;
  }
  thread_ = std::thread([this, git, ref, split] { run(git, ref, split); });
}

HistoryPass::~HistoryPass() {
  stopAll();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void HistoryPass::stopAll() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  if (mergeGit_ != nullptr) {
    mergeGit_->signal(SIGTERM);
  }
  for (const auto& part : parts_) {
    part->stopped = true;
    if (!part->outputEnded && part->git) {
      part->git->signal(SIGTERM);
    }
  }
}

void HistoryPass::run(const Git& git, const std::string& ref, HistorySplit split) {
  std::thread merging([this, &git, &ref, &split] { mergePass(git, ref, split.earlyFirstParts); });
  // Counting the commits is one more walk, but without a diff it takes a
  // small share of the time the walk with its file names takes.
  std::size_t commits = 0;
  if (split.parts > 1) {
    auto counted = git.collect({"rev-list", "--count", "--no-merges", ref, "--"});
    if (counted && counted->succeeded()) {
      commits = std::strtoull(counted->out.c_str(), nullptr, 10);
    }
  }
  const std::size_t partCount = commits >= split.minCommits ? split.parts : 1;
  const std::size_t stretch = (commits + partCount - 1) / partCount;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t p = 0; p < partCount; ++p) {
      auto part = std::make_unique<Part>(paths_);
      // "--" keeps a ref that is also a file name from being ambiguous. The
      // signature check would print into the walk's output.
      std::vector<std::string> argv = {
          "log", "--no-merges", "--no-renames",        "--name-only",
          "-z",  "--no-color",  "--no-show-signature", "--format=%x00%cI"};
      if (p > 0) {
        argv.push_back(fmt::format("--skip={}", p * stretch));
      }
      if (p + 1 < partCount) {
        argv.push_back(fmt::format("--max-count={}", stretch));
      }
      argv.insert(argv.end(), {ref, "--"});
      // Into a pipe git would flush after every commit, waking this side
      // once a commit; fully buffered it writes a few kilobytes at a time.
      auto started =
          stopped_ ? base::Result<base::PipeProcess>(base::fail("stopped"))
                   : git.start(argv, base::ChildInput::kNone, {.extraEnv = {{"GIT_FLUSH", "0"}}});
      if (started) {
        part->git.emplace(std::move(*started));
      } else {
        part->index.abandon();
        part->finished = true;
        part->outputEnded = true;
      }
      parts_.push_back(std::move(part));
    }
    started_ = true;
  }
  settled_.notify_all();

  std::vector<std::thread> others;
  for (std::size_t p = 1; p < parts_.size(); ++p) {
    others.emplace_back([this, p] { walk(*parts_[p], false); });
  }
  walk(*parts_.front(), true);
  for (std::thread& other : others) {
    other.join();
  }
  {
    std::lock_guard lock(mutex_);
    walkEnded_ = true;
  }
  settled_.notify_all();
  merging.join();
}

bool HistoryPass::canStillBeUndated(std::size_t index) const {
  return std::all_of(parts_.begin(), parts_.end(), [index](const auto& part) {
    const CommitDate::State state = part->index.at(index).state;
    return state == CommitDate::State::kPending || state == CommitDate::State::kUndated;
  });
}

std::vector<bool> HistoryPass::heldByRoots(
    const Git& git, const CommitGraph& graph,
    const std::function<bool(base::PipeProcess*)>& track) const {
  std::vector<bool> held(paths_.size());
  std::vector<std::uint32_t> roots;
  for (std::uint32_t commit = 0; commit < graph.size(); ++commit) {
    if (graph.parents(commit).empty()) {
      roots.push_back(commit);
    }
  }
  // Each root costs a listing of its whole tree; a history of many roots
  // is left to the walk.
  constexpr std::size_t kMostRoots = 8;
  if (roots.size() > kMostRoots) {
    return held;
  }
  std::unordered_multimap<std::string_view, std::size_t> byPath;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    byPath.emplace(paths_[i], i);
  }
  for (std::uint32_t root : roots) {
    // Read as git lists it, never held; a root far larger than the tree
    // walked tells nothing worth its listing, and what was read of a
    // listing cut short is true all the same.
    std::size_t left = std::max<std::size_t>(4 * paths_.size(), 100'000);
    std::string partial;
    auto entry = [&](std::string_view path) {
      auto [from, to] = byPath.equal_range(path);
      for (; from != to; ++from) {
        held[from->second] = true;
      }
      return --left > 0;
    };
    streamGit(
        git, {"ls-tree", "-r", "-z", "--name-only", std::string(graph.id(root))},
        [&](std::string_view bytes) { return splitPieces(bytes, '\0', partial, entry); }, track);
  }
  return held;
}

void HistoryPass::mergePass(const Git& git, const std::string& ref, std::size_t earlyFirstParts) {
  const auto track = [this](base::PipeProcess* started) {
    std::lock_guard lock(mutex_);
    mergeGit_ = started;
    return !stopped_;
  };
  // The graph and the roots' trees do not depend on what the walk finds.
  const std::optional<CommitGraph> graph = mergeGraph(git, ref, track);
  const std::vector<bool> rooted = graph ? heldByRoots(git, *graph, track) : std::vector<bool>();

  // A path a root holds is listed by the walk when it reaches the root. The
  // answer for one path does not depend on the others asked with it, so
  // paths the walk may yet date can be asked about too.
  const bool atOnce = earlyFirstParts == std::numeric_limits<std::size_t>::max();
  bool early = !atOnce;
  auto lastLook = std::chrono::steady_clock::time_point();
  for (;;) {
    std::vector<std::string> asked;
    std::vector<std::size_t> indexes;
    bool last = false;
    {
      std::unique_lock lock(mutex_);
      settled_.wait(lock, [&] {
        if (stopped_ || !graph) {
          last = true;
          return true;
        }
        if (atOnce || walkEnded_) {
          for (std::size_t i = 0; i < paths_.size(); ++i) {
            if (!rooted[i] && !mergeDates_.contains(i) && (atOnce || canStillBeUndated(i))) {
              asked.push_back(paths_[i]);
              indexes.push_back(i);
            }
          }
          last = true;
          return true;
        }
        // The stretches' progress is looked at now and then, not at every
        // piece of their output, and the less often the more paths a look
        // goes through while the walk waits for the lock.
        const auto now = std::chrono::steady_clock::now();
        const auto every = std::chrono::milliseconds(50 + paths_.size() / 1000);
        if (!early || !started_ || now - lastLook < every) {
          return false;
        }
        lastLook = now;
        const std::vector<std::string_view> parts = undatableDirectories(rooted, earlyFirstParts);
        if (parts.empty()) {
          return false;
        }
        for (std::size_t i = 0; i < paths_.size(); ++i) {
          const std::string_view path = paths_[i];
          if (!rooted[i] && canStillBeUndated(i) &&
              std::ranges::count(parts, path.substr(0, path.find('/'))) > 0) {
            asked.push_back(paths_[i]);
            indexes.push_back(i);
          }
        }
        early = false;
        return true;
      });
    }
    std::vector<CommitDate> dates;
    if (!asked.empty()) {
      dates = dateMergeOnlyPathsIn(git, ref, *graph, asked, track);
    }
    {
      std::lock_guard lock(mutex_);
      for (std::size_t k = 0; k < dates.size(); ++k) {
        mergeDates_[indexes[k]] = dates[k];
      }
      mergePassDone_ = last;
    }
    settled_.notify_all();
    if (last) {
      return;
    }
  }
}

// Directories (a subtree merge's, say) whose paths the walk has left almost
// all undatable by the time it has dated most of what no root holds: their
// paths are asked about while the walk goes on, and the rest once it ends.
std::vector<std::string_view> HistoryPass::undatableDirectories(const std::vector<bool>& rooted,
                                                                std::size_t most) const {
  struct Tally {
    std::size_t paths = 0;
    std::size_t undatable = 0;
  };
  std::unordered_map<std::string_view, Tally> byDirectory;
  std::size_t paths = 0;
  std::size_t dated = 0;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (rooted[i]) {
      continue;
    }
    ++paths;
    const bool undatable = canStillBeUndated(i);
    dated += undatable ? 0 : 1;
    const std::string_view path = paths_[i];
    if (const std::size_t slash = path.find('/'); slash != std::string_view::npos) {
      Tally& tally = byDirectory[path.substr(0, slash)];
      ++tally.paths;
      tally.undatable += undatable ? 1 : 0;
    }
  }
  std::vector<std::string_view> chosen;
  if (2 * dated < paths) {
    return chosen;
  }
  for (const auto& [directory, tally] : byDirectory) {
    if (4 * tally.undatable >= 3 * tally.paths && chosen.size() < most) {
      chosen.push_back(directory);
    }
  }
  return chosen;
}

void HistoryPass::walk(Part& part, bool first) {
  if (!part.git) {
    return;
  }
  bool readFailed = false;
  try {
    std::string buffer(kChunk, '\0');
    for (;;) {
      auto got = part.git->read(buffer.data(), buffer.size());
      if (!got || *got == 0) {
        readFailed = !got;
        break;
      }
      std::lock_guard lock(mutex_);
      if (part.finished || part.stopped) {
        continue;  // draining until git has gone
      }
      if (!part.index.feed(std::string_view(buffer.data(), *got))) {
        part.index.abandon();
        part.finished = true;
      } else if (part.index.remaining() == 0) {
        part.finished = true;
      } else {
        settled_.notify_all();
        continue;
      }
      settled_.notify_all();
      part.stopped = true;
      part.git->signal(SIGTERM);
      // Every path dated by the newest stretch leaves nothing for the others.
      if (first && part.index.remaining() == 0) {
        for (const auto& other : parts_) {
          if (!other->outputEnded && !other->stopped && other->git) {
            other->stopped = true;
            other->git->signal(SIGTERM);
          }
        }
      }
    }
  } catch (const std::exception&) {
    readFailed = true;
  }
  {
    std::lock_guard lock(mutex_);
    part.outputEnded = true;
  }
  const base::ProcessOutput status = part.git->wait();
  std::lock_guard lock(mutex_);
  if (!part.finished) {
    if (part.stopped || readFailed || !status.succeeded()) {
      part.index.abandon();
    } else {
      part.index.finish();
    }
    part.finished = true;
  }
  settled_.notify_all();
}

std::optional<CommitDate> HistoryPass::settledDate(std::size_t index) const {
  if (!started_) {
    return std::nullopt;
  }
  if (parts_.empty()) {
    return CommitDate{.state = CommitDate::State::kUndated};
  }
  for (const auto& part : parts_) {
    const CommitDate& date = part->index.at(index);
    switch (date.state) {
      case CommitDate::State::kPending:
        return std::nullopt;
      case CommitDate::State::kUndated:
        continue;  // an older stretch may list it
      case CommitDate::State::kDated:
      case CommitDate::State::kUnreadable:
      case CommitDate::State::kNoDate:
      case CommitDate::State::kUnknown:
        return date;
    }
  }
  return CommitDate{.state = CommitDate::State::kUndated};
}

CommitDate HistoryPass::dateOf(std::size_t index) {
  std::unique_lock lock(mutex_);
  std::optional<CommitDate> date;
  // No commit of the walk lists it: the merge pass tells.
  settled_.wait(lock, [&] {
    date = settledDate(index);
    return date && (date->state != CommitDate::State::kUndated || mergePassDone_ ||
                    mergeDates_.contains(index));
  });
  // The merge pass may have been asked about a path that the walk dated
  // after all; only for one it left undated does its answer count.
  if (auto merged = mergeDates_.find(index);
      merged != mergeDates_.end() && date->state == CommitDate::State::kUndated) {
    return merged->second;
  }
  return *date;
}

}  // namespace kbpush::sources
