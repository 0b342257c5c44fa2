#include "sources/local/git_history.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "base/process.h"

namespace kbpush::sources {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

CommitDateIndex::CommitDateIndex(const std::vector<std::string>& paths)
    : dates_(paths.size()), remaining_(paths.size()) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    byPath_[paths[i]].push_back(i);
  }
}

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
    if (date.state != CommitDate::State::kPending) {
      continue;
    }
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

HistoryPass::HistoryPass(const std::string& gitProgram, const std::string& repositoryDir,
                         const std::string& ref, const std::vector<std::string>& paths,
                         HistorySplit split)
    : paths_(paths) {
  if (paths.empty()) {
    started_ = true;
    return;
  }
  thread_ = std::thread(
      [this, gitProgram, repositoryDir, ref, split] { run(gitProgram, repositoryDir, ref, split); });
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
  for (const auto& part : parts_) {
    part->stopped = true;
    if (!part->outputEnded && part->git) {
      part->git->signal(SIGTERM);
    }
  }
}

void HistoryPass::run(const std::string& gitProgram, const std::string& repositoryDir,
                      const std::string& ref, HistorySplit split) {
  // Counting the commits is one more walk, but without a diff it takes a
  // small share of the time the walk with its file names takes.
  std::size_t commits = 0;
  if (split.parts > 1) {
    auto counted = base::runProcess(
        {gitProgram, "-C", repositoryDir, "rev-list", "--count", "--no-merges", ref, "--"});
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
      std::vector<std::string> argv = {gitProgram,     "-C",           repositoryDir, "log",
                                       "--no-merges",  "--no-renames", "--name-only", "-z",
                                       "--no-color",   "--no-show-signature",
                                       "--format=%x00%cI"};
      if (p > 0) {
        argv.push_back(fmt::format("--skip={}", p * stretch));
      }
      if (p + 1 < partCount) {
        argv.push_back(fmt::format("--max-count={}", stretch));
      }
      argv.insert(argv.end(), {ref, "--"});
      // Into a pipe git would flush after every commit, waking this side
      // once a commit; fully buffered it writes a few kilobytes at a time.
      auto started = stopped_ ? base::Result<base::PipeProcess>(base::fail("stopped"))
                              : base::PipeProcess::start(argv, base::ChildInput::kNone,
                                                         {.extraEnv = {{"GIT_FLUSH", "0"}}});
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
      case CommitDate::State::kUnknown:
        return date;
    }
  }
  return CommitDate{.state = CommitDate::State::kUndated};
}

CommitDate HistoryPass::dateOf(std::size_t index) {
  std::unique_lock lock(mutex_);
  std::optional<CommitDate> date;
  settled_.wait(lock, [&] { return (date = settledDate(index)).has_value(); });
  return *date;
}

}  // namespace kbpush::sources
