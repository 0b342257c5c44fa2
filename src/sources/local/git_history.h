// The last commit times of all files from one walk of the history:
//   git log --no-merges --no-renames --name-only -z --format=%x00%cI <ref> --
// For each path the first commit in git's walk order that lists the path
// (or a path below it, as a pathspec would match a directory) is the one a
// per-file "git log -1 --follow <ref> -- <path>" shows: with --follow git
// prunes no history and shows no merge, and one commit is all -1 asks for,
// so the renames it follows never come into play.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/pipe_process.h"
#include "base/time.h"

namespace kbpush::sources {

// What the walk says of one path.
struct CommitDate {
  enum class State {
    kPending,  // not yet seen
    kDated,    // time holds its commit's time
    kUndated,  // no commit lists it, or its commit's time does not parse
    kUnknown,  // the walk failed: ask git about this path on its own
  };
  State state = State::kPending;
  base::ZonedTime time{};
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
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  enum class Expect { kMarker, kDate, kFirstName, kName };

  bool token(std::string_view text);
  void name(std::string_view path);
  void settle(const std::vector<std::size_t>& indexes);
  void endPending(CommitDate::State state);

  std::unordered_map<std::string, std::vector<std::size_t>, Hash, std::equal_to<>> byPath_;
  std::vector<CommitDate> dates_;
  std::size_t remaining_ = 0;
  Expect expect_ = Expect::kMarker;
  bool broken_ = false;
  std::string partial_;
  std::string commitDateText_;
  std::optional<std::optional<base::ZonedTime>> commitDate_;
};

// How the walk may be shared out: a long history is walked by several git
// processes at once, each over its own stretch of the same commit order
// (--max-count and --skip of one walk), and a path takes its date from the
// first stretch that lists it, so the dates are those of one walk.
struct HistorySplit {
  std::size_t parts = 2;
  // Below this many commits one process walks them all: counting them and
  // starting more processes would cost more than it saves.
  std::size_t minCommits = 4096;
};

// Runs the walk on threads of its own, so git walks the history while the
// caller reads and uploads files; ends git as soon as every path is dated.
class HistoryPass {
 public:
  HistoryPass(const std::string& gitProgram, const std::string& repositoryDir,
              const std::string& ref, const std::vector<std::string>& paths,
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

  void run(const std::string& gitProgram, const std::string& repositoryDir,
           const std::string& ref, HistorySplit split);
  void walk(Part& part, bool first);
  void stopAll();
  // The path's date once the stretches tell it, nullopt while they do not.
  std::optional<CommitDate> settledDate(std::size_t index) const;

  const std::vector<std::string> paths_;
  std::vector<std::unique_ptr<Part>> parts_;  // fixed once started_
  std::mutex mutex_;
  std::condition_variable settled_;
  bool started_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace kbpush::sources
