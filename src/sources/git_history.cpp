/*
 * Finds the date of the first listed commit that touches each path, with one walk of git log for
 * all paths. HistoryPass reads the output on its own thread and feeds it to CommitDateIndex under
 * mutex_, while dateOf waits on settled_ until its path is decided or the walk is over. Git is
 * stopped early once no path is pending. If the output breaks off or cannot be read, dates already
 * settled stay and the rest become kUnknown.
 */
#include "sources/git_history.h"

#include <signal.h>

#include <cstring>
#include <exception>

namespace kbpush::sources {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

CommitDateIndex::CommitDateIndex(const std::vector<std::string>& paths)
    : dates_(paths.size()), remaining_(paths.size()) {
  // A path given twice keeps both positions, and each counts in remaining_.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    byPath_[paths[i]].push_back(i);
  }
}

// Chunks may end anywhere, so an unfinished piece waits in partial_: "src/a" followed by ".c\0" is
// handled as "src/a.c". Broken output is never resumed.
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
  // For two commits the pieces are "", date, "\na.c", "b.c", "", date. Only the very first marker
  // is met in kMarker; later ones are the empty pieces that end a list of names, so those states
  // go straight to kDate.
  switch (expect_) {
    case Expect::kMarker:
      expect_ = Expect::kDate;
      return text.empty();
    case Expect::kDate:
      commitDateText_.assign(text);
      // Drops the time parsed for the commit before.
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

// A pathspec names a file and everything below it, so a change to "a/b/c"
// touches the paths "a/b/c", "a/b" and "a" alike.
void CommitDateIndex::name(std::string_view path) {
  if (remaining_ == 0) {
    return;
  }
  for (;;) {
    if (auto found = byPath_.find(path); found != byPath_.end()) {
      settle(found->second);
    }
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
      return;
    }
    path = path.substr(0, slash);
  }
}

void CommitDateIndex::settle(const std::vector<std::size_t>& indexes) {
  for (std::size_t index : indexes) {
    CommitDate& date = dates_[index];
    // Commits listed further down must not replace the date already found.
    if (date.state != CommitDate::State::kPending) {
      continue;
    }
    // The outer optional tells whether parsing was tried, so a time is parsed at most once per
    // commit, and only if a pending path needs it.
    if (!commitDate_) {
      commitDate_ = base::parseRFC3339(commitDateText_);
    }
    // The first commit decides, also when its time is unreadable: a per-file
    // lookup would not look further either.
    if (*commitDate_) {
      date = {CommitDate::State::kDated, **commitDate_};
    } else {
      date.state = CommitDate::State::kUndated;
    }
    --remaining_;
  }
}

// Leaves no path pending, so nobody keeps waiting for one.
void CommitDateIndex::endPending(CommitDate::State state) {
  for (CommitDate& date : dates_) {
    if (date.state == CommitDate::State::kPending) {
      date.state = state;
    }
  }
  remaining_ = 0;
}

bool CommitDateIndex::finish() {
  // Output must not end inside a piece or just before a date. Ending while still at kMarker is
  // fine: the log was empty. Paths still pending after a full walk were in no listed commit, hence
  // kUndated.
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

HistoryPass::HistoryPass(const std::string& gitProgram, const std::string& repositoryDir,
                         const std::string& ref, const std::vector<std::string>& paths)
    : index_(paths) {
  if (paths.empty()) {
    finished_ = true;
    return;
  }
  // "--" keeps a ref that is also a file name from being ambiguous. The
  // signature check would print into the walk's output.
  auto started = base::PipeProcess::start(
      {gitProgram, "-C", repositoryDir, "log", "--no-merges", "--no-renames", "--name-only", "-z",
       "--no-color", "--no-show-signature", "--format=%x00%cI", ref, "--"},
      base::ChildInput::kNone);
  if (!started) {
    index_.abandon();
    finished_ = true;
    return;
  }
  git_.emplace(std::move(*started));
  // Started last, since walk uses git_ at once.
  thread_ = std::thread([this] { walk(); });
}

// Git is told to stop first, so the join does not wait for a long history; a thread still joinable
// when destroyed would end the program.
HistoryPass::~HistoryPass() {
  stopGit();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void HistoryPass::stopGit() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // No signal once the output has ended: from then on wait may reap the process, and its id could
  // pass to another.
  if (!outputEnded_ && git_) {
    git_->signal(SIGTERM);
  }
}

void HistoryPass::walk() {
  bool readFailed = false;
  try {
    std::string buffer(kChunk, '\0');
    for (;;) {
      auto got = git_->read(buffer.data(), buffer.size());
      if (!got || *got == 0) {
        readFailed = !got;
        break;
      }
      // The lock is taken after the blocking read, so dateOf can look at the index while git is
      // silent.
      std::lock_guard lock(mutex_);
      if (finished_ || stopped_) {
        continue;  // draining until git has gone
      }
      if (!index_.feed(std::string_view(buffer.data(), *got))) {
        index_.abandon();
        finished_ = true;
      } else if (index_.remaining() == 0) {
        finished_ = true;
      } else {
        settled_.notify_all();
        continue;
      }
      settled_.notify_all();
      stopped_ = true;
      git_->signal(SIGTERM);
    }
  } catch (const std::exception&) {
    readFailed = true;
  }
  {
    std::lock_guard lock(mutex_);
    // Set under the lock and before wait, which is what stopGit's test depends on.
    outputEnded_ = true;
  }
  // Called without the lock, so waiting for git holds up neither dateOf nor stopGit.
  const base::ProcessOutput status = git_->wait();
  std::lock_guard lock(mutex_);
  if (!finished_) {
    // After a stop or failure the history was not seen to its end, so a pending path cannot be
    // called undated.
    if (stopped_ || readFailed || !status.succeeded()) {
      index_.abandon();
    } else {
      index_.finish();
    }
    finished_ = true;
  }
  settled_.notify_all();
}

CommitDate HistoryPass::dateOf(std::size_t index) {
  std::unique_lock lock(mutex_);
  // finished_ is set only when no path is pending any more or the index has been abandoned, so the
  // date returned is never kPending.
  settled_.wait(lock,
                [&] { return finished_ || index_.at(index).state != CommitDate::State::kPending; });
  return index_.at(index);
}

}  // namespace kbpush::sources
