// Blob contents through one long-lived "git cat-file --batch" per repository,
// asked by object id, instead of one git process per file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/pipe_process.h"

namespace kbpush::sources {

class GitBlobReader {
 public:
  GitBlobReader(std::string gitProgram, std::string repositoryDir);

  // The blob's bytes, or nullopt when this reader cannot give them (no such
  // object, not a blob, or git stopped answering); the caller then asks git
  // the slow way, which also words the failure. After git has stopped
  // answering every later read is nullopt without trying again.
  std::optional<std::string> read(std::string_view oid);

 private:
  bool ensureStarted();
  bool fill();
  std::optional<std::string> readLine();
  bool readExactly(std::string& into, std::size_t size);
  bool skip(std::size_t size);

  std::string gitProgram_;
  std::string repositoryDir_;
  std::optional<base::PipeProcess> process_;
  bool broken_ = false;
  std::string buffer_;
  std::size_t bufferStart_ = 0;
};

}  // namespace kbpush::sources
