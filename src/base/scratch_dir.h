// A directory of our own under TMPDIR that goes with its owner, and also
// when SIGINT or SIGTERM ends the program: a clone of a large repository
// must not be left behind in a CI runner's temp space by a cancelled job.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace kbpush::base {

class ScratchDirectory {
 public:
  // Made in parent (TMPDIR, else /tmp, when empty), named prefix and six
  // random characters. Fails with "cannot make a directory in PARENT: why".
  static Result<ScratchDirectory> make(const std::string& prefix, const std::string& parent = {});

  ScratchDirectory(ScratchDirectory&& other) noexcept;
  ScratchDirectory& operator=(ScratchDirectory&&) = delete;
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  // Removes the directory and everything in it.
  ~ScratchDirectory();

  const std::string& path() const { return path_; }
  // Keeps the directory: it has been moved to where it is to stay.
  void release();

 private:
  ScratchDirectory(std::string path, int slot) : path_(std::move(path)), slot_(slot) {}

  std::string path_;
  int slot_ = -1;  // in the table the signal handler reads
};

// A child that writes into a scratch directory: a signal that ends us ends
// it first, so it cannot write on while the directory is removed.
class InterruptibleChild {
 public:
  explicit InterruptibleChild(pid_t pid);
  InterruptibleChild(const InterruptibleChild&) = delete;
  InterruptibleChild& operator=(const InterruptibleChild&) = delete;
  ~InterruptibleChild();

 private:
  int slot_ = -1;
};

}  // namespace kbpush::base
