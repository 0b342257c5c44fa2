// Blob contents through one long-lived "git cat-file --batch" per repository,
// asked by object id, instead of one git process per file. A large blob is
// handed out as a stream of its bytes, so it is never held whole.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/pipe_process.h"
#include "sources/local/git.h"

namespace kbpush::sources {

class GitBlobReader;

// One blob's bytes as cat-file writes them, read on whatever thread uploads
// them. While it is open the reader answers no other id; when it goes, the
// bytes not read are passed over and the reader goes on.
class GitBlobStream {
 public:
  GitBlobStream(GitBlobStream&& other) noexcept;
  GitBlobStream& operator=(GitBlobStream&&) = delete;
  GitBlobStream(const GitBlobStream&) = delete;
  GitBlobStream& operator=(const GitBlobStream&) = delete;
  ~GitBlobStream();

  // The blob's size, as git announced it before the first byte.
  std::uint64_t size() const { return size_; }
  // At most capacity bytes; 0 once all of them have been given. Fails when
  // git's output ends before the blob does; every later read fails too.
  base::Result<std::size_t> read(char* buffer, std::size_t capacity);

 private:
  friend class GitBlobReader;
  GitBlobStream(GitBlobReader* reader, std::string oid, std::uint64_t size)
      : reader_(reader), oid_(std::move(oid)), size_(size) {}

  GitBlobReader* reader_;
  std::string oid_;
  std::uint64_t size_;
  std::uint64_t given_ = 0;
  bool failed_ = false;
};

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

  // The same, but a blob larger than wholeUpTo comes as a stream of its
  // bytes. Until that stream goes, any other read waits, so the thread
  // that holds it lets it go before it reads again.
  using Blob = std::variant<std::string, GitBlobStream>;
  std::optional<Blob> readOrStream(std::string_view oid, std::size_t wholeUpTo);

  // Every read from now on, and any read waiting for a stream, gives
  // nullopt: the caller is done.
  void stop();

 private:
  friend class GitBlobStream;
  bool ensureStarted();
  bool request(std::size_t upTo);
  std::optional<Blob> answer(std::string_view oid, std::size_t wholeUpTo);
  base::Result<std::size_t> streamRead(GitBlobStream& stream, char* buffer, std::size_t capacity);
  void closeStream(GitBlobStream& stream);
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
  std::mutex mutex_;
  std::condition_variable streamClosed_;
  bool streamOpen_ = false;
  bool stopped_ = false;
};

}  // namespace kbpush::sources
