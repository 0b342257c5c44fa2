// Blob contents through one long-lived "git cat-file --batch" per repository,
// asked by object id, instead of one git process per file.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pipe_process.h"
#include "sources/local/git.h"

namespace kbpush::sources {

class GitBlobReader {
 public:
  // plannedOids: the blobs the caller will ask for, in that order. They are
  // requested a little ahead, so git finds the next file while the caller
  // uploads this one.
  explicit GitBlobReader(Git git, std::vector<std::string> plannedOids = {});

  // The blob's bytes, or nullopt when this reader cannot give them (no such
  // object, not a blob, git stopped answering, or an id asked out of the
  // planned order while others are on their way); the caller then asks git
  // the slow way, which also words the failure. Once git has stopped
  // answering, every later read is nullopt without trying again.
  std::optional<std::string> read(std::string_view oid);

 private:
  bool ensureStarted();
  bool request(std::size_t upTo);
  std::optional<std::string> answer(std::string_view oid);
  bool fill();
  std::optional<std::string> readLine();
  bool readExactly(std::string& into, std::size_t size);
  bool skip(std::size_t size);
  std::nullopt_t giveUp();

  Git git_;
  std::vector<std::string> planned_;
  std::size_t requested_ = 0;  // planned ids written to git
  std::size_t answered_ = 0;   // planned ids whose answer has been read
  std::optional<base::PipeProcess> process_;
  bool broken_ = false;
  std::unique_ptr<char[]> buffer_;
  std::size_t bufferStart_ = 0;
  std::size_t bufferEnd_ = 0;
};

}  // namespace kbpush::sources
