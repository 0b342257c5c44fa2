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

// Runs the walk on a thread of its own, so git walks the history while the
// caller reads and uploads files; ends git as soon as every path is dated.
class HistoryPass {
 public:
  HistoryPass(const std::string& gitProgram, const std::string& repositoryDir,
              const std::string& ref, const std::vector<std::string>& paths);
  ~HistoryPass();
  HistoryPass(const HistoryPass&) = delete;
  HistoryPass& operator=(const HistoryPass&) = delete;

  // Waits until the walk has settled the path.
  CommitDate dateOf(std::size_t index);

 private:
  void walk();
  void stopGit();

  CommitDateIndex index_;
  std::optional<base::PipeProcess> git_;
  std::mutex mutex_;
  std::condition_variable settled_;
  bool outputEnded_ = false;
  bool finished_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace kbpush::sources
