// The signal handler may only use async-signal-safe calls, so it reads a
// fixed table of paths and pids filled beforehand, and removes a tree with
// openat, getdents64, unlinkat and nothing that allocates.
#include "base/scratch_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/paths.h"
#include "base/system_error.h"

namespace kbpush::base {
namespace {

constexpr int kSlots = 8;
constexpr std::size_t kMaxPath = 4096;
// Far deeper than any git directory; a deeper tree is left as it is rather
// than risking the handler's stack.
constexpr int kMaxDepth = 64;

struct DirectorySlot {
  std::atomic<bool> used{false};
  char path[kMaxPath] = {};
};
std::array<DirectorySlot, kSlots> directories;
std::array<std::atomic<pid_t>, kSlots> children{};
std::mutex tableMutex;

void removeTreeAt(int parent, const char* name, int depth) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(parent, name, 0);
    return;
  }
  alignas(dirent64) char buffer[4096];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* entryName = entry->d_name;
      if (std::strcmp(entryName, ".") == 0 || std::strcmp(entryName, "..") == 0) {
        continue;
      }
      if (::unlinkat(fd, entryName, 0) != 0 && depth < kMaxDepth) {
        removeTreeAt(fd, entryName, depth + 1);
      }
    }
  }
  ::close(fd);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

void onInterrupt(int signalNumber) {
  const int savedErrno = errno;
  for (auto& child : children) {
    if (const pid_t pid = child.load(); pid > 0) {
      ::kill(pid, SIGTERM);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  for (auto& slot : directories) {
    if (slot.used.load()) {
      // A child of a child may still create a file while we remove; a few
      // rounds outlast it.
      for (int round = 0; round < 5 && ::access(slot.path, F_OK) == 0; ++round) {
        removeTreeAt(AT_FDCWD, slot.path, 0);
      }
    }
  }
  // Ended by the signal as if we had not caught it, so the caller sees why.
  ::signal(signalNumber, SIG_DFL);
  errno = savedErrno;
  ::raise(signalNumber);
}

// Installed once, and only where the signal is not ignored: a run started
// with SIGINT ignored (in the background of a shell) keeps ignoring it.
void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const int signalNumber : {SIGINT, SIGTERM}) {
      struct sigaction previous {};
      ::sigaction(signalNumber, nullptr, &previous);
      if (previous.sa_handler == SIG_IGN) {
        continue;
      }
      struct sigaction action {};
      action.sa_handler = onInterrupt;
      ::sigemptyset(&action.sa_mask);
      ::sigaddset(&action.sa_mask, SIGINT);
      ::sigaddset(&action.sa_mask, SIGTERM);
      ::sigaction(signalNumber, &action, nullptr);
    }
  });
}

std::string defaultParent() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

}  // namespace

Result<ScratchDirectory> ScratchDirectory::make(const std::string& prefix,
                                                const std::string& parent) {
  // Absolute, so that a git started elsewhere finds it all the same.
  auto absolute = absolutePath(parent.empty() ? defaultParent() : parent);
  if (!absolute) {
    return std::unexpected(absolute.error());
  }
  const std::string& where = *absolute;
  std::string pattern = where + "/" + prefix + "XXXXXX";
  if (pattern.size() >= kMaxPath) {
    return failf("cannot make a directory in {}: the path is too long", where);
  }
  installHandlers();
  std::lock_guard lock(tableMutex);
  int slot = 0;
  while (slot < kSlots && directories[slot].used.load()) {
    ++slot;
  }
  if (slot == kSlots) {
    return failf("cannot make a directory in {}: too many at once", where);
  }
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(systemError("cannot make a directory in " + where, errno));
  }
  std::memcpy(directories[slot].path, pattern.c_str(), pattern.size() + 1);
  directories[slot].used.store(true);
  return ScratchDirectory(std::move(pattern), slot);
}

ScratchDirectory::ScratchDirectory(ScratchDirectory&& other) noexcept
    : path_(std::move(other.path_)), slot_(std::exchange(other.slot_, -1)) {}

void ScratchDirectory::release() {
  if (slot_ >= 0) {
    directories[slot_].used.store(false);
    slot_ = -1;
  }
}

ScratchDirectory::~ScratchDirectory() {
  if (slot_ < 0) {
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  release();
}

InterruptibleChild::InterruptibleChild(pid_t pid) {
  std::lock_guard lock(tableMutex);
  for (int slot = 0; slot < kSlots; ++slot) {
    pid_t none = 0;
    if (children[slot].compare_exchange_strong(none, pid)) {
      slot_ = slot;
      return;
    }
  }
}

InterruptibleChild::~InterruptibleChild() {
  if (slot_ >= 0) {
    children[slot_].store(0);
  }
}

}  // namespace kbpush::base
