// The last commit times of all files from one walk of the history:
//   git log --no-merges --no-renames --name-only -z --format=%x00%cI <ref> --
// For each path the first commit in git's walk order that lists the path
// (or a path below it, as a pathspec would match a directory) is the one a
// per-file "git log -1 --follow <ref> -- <path>" shows: with --follow git
// prunes no history and shows no merge, and one commit is all -1 asks for,
// so the renames it follows never come into play.
//
// A path that no commit of that walk lists came in by merges alone (a
// subtree merge, say), and is dated as "git log -1 --format=%cI <ref> --
// <path>" dates it, for all such paths in one go (see dateMergeOnlyPaths).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/pipe_process.h"
#include "base/time.h"
#include "sources/local/git.h"

namespace kbpush::sources {

// What the walk says of one path.
struct CommitDate {
  enum class State {
    kPending,     // not yet seen
    kDated,       // time holds its commit's time
    kUndated,     // no commit lists it
    kUnreadable,  // the first commit that lists it has a time that does not parse
    kNoDate,      // merges included, git names no commit with a readable time
    kUnknown,     // the walk failed: ask git about this path on its own
  };
  State state = State::kPending;
  base::ZonedTime time{};
};

// The asked paths that a changed path falls under: itself and every
// directory above it, as a pathspec names a file and everything below it.
class PathMatcher {
 public:
  explicit PathMatcher(const std::vector<std::string>& paths);
  // The indexes in the asked list, each list in no particular order.
  template <typename F>
  void forEach(std::string_view changed, F&& f) const {
    for (;;) {
      if (auto found = byPath_.find(changed); found != byPath_.end()) {
        for (std::size_t index : found->second) {
          f(index);
        }
      }
      const std::size_t slash = changed.rfind('/');
      if (slash == std::string_view::npos) {
        return;
      }
      changed = changed.substr(0, slash);
    }
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<std::size_t>, Hash, std::equal_to<>> byPath_;
};

// Reads the walk's output as it arrives, in pieces of any size.
class CommitDateIndex {
 public:
  // Paths are looked up by their index in this list.
  explicit CommitDateIndex(const std::vector<std::string>& paths);

  // False once the output has a shape other than the expected one.
  bool feed(std::string_view bytes);
  // The walk has ended: every path still pending has no commit. False when
  // the output stopped inside a record.
  bool finish();
  // The walk failed: every path still pending is unknown.
  void abandon();

  std::size_t remaining() const { return remaining_; }
  const CommitDate& at(std::size_t index) const { return dates_[index]; }

 private:
  enum class Expect { kMarker, kDate, kFirstName, kName };

  bool token(std::string_view text);
  void name(std::string_view path);
  void settle(std::size_t index);
  void endPending(CommitDate::State state);

  PathMatcher paths_;
  std::vector<CommitDate> dates_;
  std::size_t remaining_ = 0;
  Expect expect_ = Expect::kMarker;
  bool broken_ = false;
  std::string partial_;
  std::string commitDateText_;
  std::optional<std::optional<base::ZonedTime>> commitDate_;
};

// The commits reachable from one ref and their parents, in the order that
// "git rev-list --parents <ref> --" lists them, read as it arrives.
class CommitGraph {
 public:
  // False once a line has a shape other than "<id> <parent id>...".
  bool feed(std::string_view bytes);
  // False when the output stopped inside a line, when a parent was never
  // listed (a range, a missing object), or when more than one commit has no
  // child here (more than one starting point): the graph of one ref is
  // closed under parents and starts at its first commit.
  bool finish();

  std::size_t size() const { return spans_.size(); }
  std::optional<std::uint32_t> find(std::string_view id) const;
  std::string_view id(std::uint32_t commit) const { return *ids_[commit]; }
  std::span<const std::uint32_t> parents(std::uint32_t commit) const {
    return std::span(parentList_).subspan(spans_[commit].first, spans_[commit].second);
  }
  // The commit the ref names, listed first.
  std::uint32_t tip() const { return 0; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::uint32_t intern(std::string_view id);
  bool line(std::string_view text);

  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> index_;
  std::vector<const std::string*> ids_;  // keys of index_, by number
  // Where each commit's parents are in parentList_; a commit is numbered
  // when first named, and listed once its own line is read.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;
  std::vector<std::uint32_t> parentList_;
  std::vector<bool> listed_;
  std::size_t listedCount_ = 0;
  std::string partial_;
  bool broken_ = false;
};

// What each merge changed against each of its parents, as
//   git log --merges --full-history --sparse --diff-merges=separate
//       --pretty=oneline --no-abbrev-commit --name-only -z <ref> -- <pathspec>
// writes it: "<merge> (from <parent>) <subject>\0" and the changed names,
// each ended by "\0", for every parent whose diff is not empty; a merge
// whose every diff is empty shows "<merge> <subject>\0" alone. Only changes
// that fall under an asked path are kept.
class MergeDiffIndex {
 public:
  MergeDiffIndex(const CommitGraph& graph, const std::vector<std::string>& paths);

  // False once the output has a shape other than the expected one.
  bool feed(std::string_view bytes);
  // Ends one output; the output of another pathspec may follow.
  bool finish();

  // Whether the merge's diff against its parent number `parent` changed the
  // asked path or anything below it.
  bool touches(std::uint32_t merge, std::size_t parent, std::size_t path) const;

 private:
  bool token(std::string_view text);
  static std::uint64_t key(std::uint32_t merge, std::size_t parent) {
    return (std::uint64_t{merge} << 32) | parent;
  }

  const CommitGraph& graph_;
  PathMatcher paths_;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> touched_;
  std::vector<std::uint64_t> current_;  // the diffs the names read now belong to
  bool inDiff_ = false;                 // names may follow the last header
  std::string partial_;
  bool broken_ = false;
};

// The commit "git log -1 <ref> -- <path>" shows for each path, when no
// commit with fewer than two parents changes the path (no root has it, no
// other commit touches it): the only commits that can show are merges.
//
// Without --full-history git simplifies the history path by path: from the
// ref down, a commit whose tree matches a parent's at the path (TREESAME)
// is not shown, and of a merge only the first such parent is followed. So
// until the first commit is shown every commit leads to exactly one next
// one, and -1 makes that chain the whole walk, whatever the commit dates
// say; where a merge matches none of its parents, it is the commit shown.
// nullopt where the chain reaches a root without showing anything.
std::vector<std::optional<std::uint32_t>> followSimplifiedHistory(const CommitGraph& graph,
                                                                  const MergeDiffIndex& diffs,
                                                                  std::size_t pathCount);

// Dates the paths that the no-merges walk found no commit for, with a few git
// processes for all of them rather than one walk of the history per path:
// the graph, the merges' diffs at those paths, and the chosen merges' times.
// Gives, in the order asked, kDated or kNoDate, and kUndated where it cannot
// tell (git failed, a ref other than one commit, a configuration that
// changes what the per-path lookup does): the caller then asks git path by
// path. `track` is told of each git process started, and of its end
// (nullptr); it answers false once the pass is to stop.
std::vector<CommitDate> dateMergeOnlyPaths(const Git& git, const std::string& ref,
                                           const std::vector<std::string>& paths,
                                           const std::function<bool(base::PipeProcess*)>& track);

// How the walk may be shared out: a long history is walked by several git
// processes at once, each over its own stretch of the same commit order
// (--max-count and --skip of one walk), and a path takes its date from the
// first stretch that lists it, so the dates are those of one walk.
struct HistorySplit {
  // Two, or up to four where the machine has the cores for them beside
  // cat-file, the merge pass and the uploads.
  std::size_t parts = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
  // Below this many commits one process walks them all: counting them and
  // starting more processes would cost more than it saves.
  std::size_t minCommits = 4096;
  // At most this many first directories are dated before the walk ends:
  // each more costs git a match against every entry of every merge's diff.
  // The largest value starts the merge pass at once, over every path no
  // root holds, whatever the walk finds; 0 waits for the walk's end.
  std::size_t earlyFirstParts = 16;
};

// Runs the walk on threads of its own, so git walks the history while the
// caller reads and uploads files; ends git as soon as every path is dated.
// The merge pass runs beside the walk: it reads the commit graph at once;
// once the walk has dated most paths, it dates those that can still turn
// out undated (no stretch has listed them, and no root commit holds them,
// whose walk lists them all) in the few directories where nearly all are
// such paths (a subtree merge's); the rest once the walk has ended and
// tells exactly which paths it left undated.
class HistoryPass {
 public:
  HistoryPass(const Git& git, const std::string& ref, const std::vector<std::string>& paths,
              HistorySplit split = {});
  ~HistoryPass();
  HistoryPass(const HistoryPass&) = delete;
  HistoryPass& operator=(const HistoryPass&) = delete;

  // Waits until the walk has settled the path.
  CommitDate dateOf(std::size_t index);

 private:
  // One stretch of the walk and the git process walking it.
  struct Part {
    explicit Part(const std::vector<std::string>& paths) : index(paths) {}
    CommitDateIndex index;
    std::optional<base::PipeProcess> git;
    bool outputEnded = false;
    bool finished = false;
    bool stopped = false;
  };

  void run(const Git& git, const std::string& ref, HistorySplit split);
  void walk(Part& part, bool first);
  void mergePass(const Git& git, const std::string& ref, std::size_t earlyFirstParts);
  // Which paths a root commit's tree holds, where the roots are few.
  std::vector<bool> heldByRoots(const Git& git, const CommitGraph& graph,
                                const std::function<bool(base::PipeProcess*)>& track) const;
  // Whether no stretch has listed the path, nor can any longer do so
  // without dating it.
  bool canStillBeUndated(std::size_t index) const;
  std::vector<std::string_view> undatableDirectories(const std::vector<bool>& rooted,
                                                     std::size_t most) const;
  void stopAll();
  // The path's date once the stretches tell it, nullopt while they do not.
  std::optional<CommitDate> settledDate(std::size_t index) const;

  const std::vector<std::string> paths_;
  std::vector<std::unique_ptr<Part>> parts_;  // fixed once started_
  bool walkEnded_ = false;                    // every stretch has finished
  // The merge pass over the paths no stretch lists: done once mergeDates_
  // holds its answer for each of them (and maybe for paths the walk dated
  // after all), or it gave up (they stay undated).
  bool mergePassDone_ = false;
  std::unordered_map<std::size_t, CommitDate> mergeDates_;
  base::PipeProcess* mergeGit_ = nullptr;  // the merge pass's git while it runs
  std::mutex mutex_;
  std::condition_variable settled_;
  bool started_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace kbpush::sources
