/*
 * Talks to one git cat-file --batch child: ids go in one per line, and the answers come back in
 * the same order. readOrStream() sends planned ids ahead, then answer() parses one header and
 * returns the blob, or a GitBlobStream that reads on from the same pipe. All of it rests on
 * staying in step, so bytes are consumed exactly and a malformed or cut-off answer ends in
 * giveUp(), after which no further blob is handed out. mutex_ guards the reads, while an open
 * stream has the buffer and pipe to itself until closeStream() clears streamOpen_.
 */
#include "sources/local/git_batch.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace kbpush::sources {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// Requests on their way at once. Their lines stay far below what a pipe
// holds, so writing them never waits on git, even while git waits on us to
// read its answers.
constexpr std::size_t kAhead = 64;

bool isObjectID(std::string_view oid) {
  return !oid.empty() && oid.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

GitBlobReader::GitBlobReader(Git git, std::vector<std::string> plannedOids)
    : git_(std::move(git)), planned_(std::move(plannedOids)) {}

bool GitBlobReader::ensureStarted() {
  if (process_ || broken_) {
    return !broken_;
  }
  // git would hold a large blob whole, beside the pack mapped in full; these
  // let it stream the blob through small windows. The bytes are the same.
  auto started = git_.start({"-c", "core.bigFileThreshold=8m", "-c", "core.packedGitWindowSize=4m",
                             "-c", "core.packedGitLimit=16m", "cat-file", "--batch"},
                            base::ChildInput::kPipe);
  if (!started) {
    broken_ = true;
    return false;
  }
  process_.emplace(std::move(*started));
  buffer_ = std::make_unique<char[]>(kChunk);
  return true;
}

std::nullopt_t GitBlobReader::giveUp() {
  // Dropping the process is final, since ensureStarted() starts no other once broken_ is set.
  broken_ = true;
  process_.reset();
  return std::nullopt;
}

// Writes the planned requests up to (not including) upTo in one go.
bool GitBlobReader::request(std::size_t upTo) {
  std::string lines;
  // With 100 planned ids the first call writes ids 0 to 63; after one answer upTo is 65, so just
  // id 64 follows.
  for (; requested_ < upTo; ++requested_) {
    // An id is hex; anything else could break the one-line protocol.
    lines += isObjectID(planned_[requested_]) ? planned_[requested_] : "0";
    lines.push_back('\n');
  }
  return lines.empty() || process_->write(lines).has_value();
}

std::optional<std::string> GitBlobReader::read(std::string_view oid) {
  // With this limit no blob is large enough to stream, so the variant holds a string and std::get
  // cannot throw.
  auto blob = readOrStream(oid, std::numeric_limits<std::size_t>::max());
  if (!blob) {
    return std::nullopt;
  }
  return std::move(std::get<std::string>(*blob));
}

std::optional<GitBlobReader::Blob> GitBlobReader::readOrStream(std::string_view oid,
                                                               std::size_t wholeUpTo) {
  std::unique_lock lock(mutex_);
  // The wait comes before any use of the buffer or pipe, which an open stream reads without the
  // lock.
  streamClosed_.wait(lock, [this] { return !streamOpen_ || stopped_; });
  if (stopped_ || !isObjectID(oid) || !ensureStarted()) {
    return std::nullopt;
  }
  // Only the next planned id counts as planned. Any other is refused while requests are
  // unanswered, and otherwise is written alone and answered next.
  const bool planned = answered_ < planned_.size() && planned_[answered_] == oid;
  if (planned) {
    if (!request(std::min(planned_.size(), answered_ + kAhead))) {
      return giveUp();
    }
    ++answered_;
  } else if (requested_ != answered_) {
    return std::nullopt;  // its answer would come after the ones on their way
  } else if (!process_->write(std::string(oid) + "\n")) {
    return giveUp();
  }
  return answer(oid, wholeUpTo);
}

void GitBlobReader::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  streamClosed_.notify_all();
}

std::optional<GitBlobReader::Blob> GitBlobReader::answer(std::string_view oid,
                                                         std::size_t wholeUpTo) {
  // "<oid> <type> <size>" or "<oid> missing"; the echoed id keeps us in step.
  auto header = readLine();
  // For id ab12 the header "ab12 blob 5" leaves "blob 5" as rest. The check for the blank stops a
  // longer id that merely begins with oid from matching.
  if (!header || !header->starts_with(oid) || header->size() <= oid.size() ||
      (*header)[oid.size()] != ' ') {
    return giveUp();
  }
  std::string_view rest = std::string_view(*header).substr(oid.size() + 1);
  if (rest == "missing") {
    return std::nullopt;
  }
  const std::size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) {
    return giveUp();
  }
  const std::string_view type = rest.substr(0, blank);
  const std::string_view sizeText = rest.substr(blank + 1);
  std::size_t size = 0;
  auto [end, error] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
  if (error != std::errc() || end != sizeText.data() + sizeText.size()) {
    return giveUp();
  }
  // Another object type is passed over with its closing newline, hence size + 1, so the next
  // header comes first in the pipe.
  if (type != "blob") {
    return skip(size + 1) ? std::nullopt : giveUp();
  }
  if (size > wholeUpTo) {
    // readOrStream() still holds the lock, so no other read slips in before the flag is set.
    // Moving the temporary stream into the variant clears its reader_, so its destructor does not
    // close the stream.
    streamOpen_ = true;
    return Blob(GitBlobStream(this, std::string(oid), size));
  }
  std::string content;
  try {
    if (!readExactly(content, size)) {
      return giveUp();
    }
  } catch (const std::bad_alloc&) {
    // Out of step now; the slow way reports the file as it always did.
    return giveUp();
  } catch (const std::length_error&) {
    return giveUp();
  }
  std::string newline;
  if (!readExactly(newline, 1) || newline != "\n") {
    return giveUp();
  }
  return Blob(std::move(content));
}

base::Result<std::size_t> GitBlobReader::streamRead(GitBlobStream& stream, char* buffer,
                                                    std::size_t capacity) {
  const auto failure = [&stream] {
    return base::failf("git cat-file --batch ended after {} of the {} bytes of blob {}",
                       stream.given_, stream.size_, stream.oid_);
  };
  if (stream.failed_) {
    return failure();
  }
  // want stops at the blob's end, so the newline after it is not given out: a capacity of 10 with
  // 4 bytes left becomes 4.
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(capacity, stream.size_ - stream.given_));
  if (want == 0) {
    return 0;
  }
  // Bytes read along with the header already sit in buffer_ and go out first; only when it is
  // empty is the pipe read, straight into the caller's memory.
  std::size_t got = std::min(want, bufferEnd_ - bufferStart_);
  if (got > 0) {
    std::memcpy(buffer, buffer_.get() + bufferStart_, got);
    bufferStart_ += got;
  } else {
    auto read = broken_ ? base::Result<std::size_t>(0) : process_->read(buffer, want);
    if (!read || *read == 0) {
      stream.failed_ = true;
      giveUp();
      return failure();
    }
    got = *read;
  }
  stream.given_ += got;
  return got;
}

void GitBlobReader::closeStream(GitBlobStream& stream) {
  // Unread bytes and the closing newline are consumed before streamOpen_ is cleared, so the next
  // read starts at a header.
  if (!broken_) {
    std::string newline;
    if (stream.failed_ || !skip(stream.size_ - stream.given_) || !readExactly(newline, 1) ||
        newline != "\n") {
      giveUp();
    }
  }
  {
    std::lock_guard lock(mutex_);
    streamOpen_ = false;
  }
  streamClosed_.notify_all();
}

GitBlobStream::GitBlobStream(GitBlobStream&& other) noexcept
    : reader_(std::exchange(other.reader_, nullptr)),
      oid_(std::move(other.oid_)),
      size_(other.size_),
      given_(other.given_),
      failed_(other.failed_) {}

GitBlobStream::~GitBlobStream() {
  if (reader_ != nullptr) {
    reader_->closeStream(*this);
  }
}

base::Result<std::size_t> GitBlobStream::read(char* buffer, std::size_t capacity) {
  return reader_->streamRead(*this, buffer, capacity);
}

bool GitBlobReader::fill() {
  // An empty buffer starts over at 0; unread bytes move to the front only once the end is reached,
  // to make room for the read below.
  if (bufferStart_ == bufferEnd_) {
    bufferStart_ = bufferEnd_ = 0;
  } else if (bufferEnd_ == kChunk) {
    std::memmove(buffer_.get(), buffer_.get() + bufferStart_, bufferEnd_ - bufferStart_);
    bufferEnd_ -= bufferStart_;
    bufferStart_ = 0;
  }
  auto got = process_->read(buffer_.get() + bufferEnd_, kChunk - bufferEnd_);
  if (!got || *got == 0) {
    return false;
  }
  bufferEnd_ += *got;
  return true;
}

std::optional<std::string> GitBlobReader::readLine() {
  std::size_t searched = bufferStart_;
  for (;;) {
    const void* found = std::memchr(buffer_.get() + searched, '\n', bufferEnd_ - searched);
    if (found != nullptr) {
      const std::size_t end = static_cast<const char*>(found) - buffer_.get();
      std::string line(buffer_.get() + bufferStart_, end - bufferStart_);
      bufferStart_ = end + 1;
      return line;
    }
    // A header line is short; one that fills the buffer is not git's.
    if (bufferEnd_ - bufferStart_ == kChunk) {
      return std::nullopt;
    }
    // Kept as a distance from bufferStart_, because fill() may move the bytes; adding the new
    // start afterwards resumes the search at the first new byte.
    searched = bufferEnd_ - bufferStart_;
    if (!fill()) {
      return std::nullopt;
    }
    searched += bufferStart_;
  }
}

bool GitBlobReader::readExactly(std::string& into, std::size_t size) {
  bool complete = true;
  // The bytes go straight into their place: a large file is never copied,
  // nor cleared first.
  into.resize_and_overwrite(size, [&](char* out, std::size_t) {
    // What the buffer holds comes before anything still in the pipe. The count returned becomes
    // the string's length, so a cut-off read leaves only the bytes received.
    const std::size_t buffered = std::min(size, bufferEnd_ - bufferStart_);
    std::memcpy(out, buffer_.get() + bufferStart_, buffered);
    bufferStart_ += buffered;
    std::size_t have = buffered;
    while (have < size) {
      auto got = process_->read(out + have, size - have);
      if (!got || *got == 0) {
        complete = false;
        break;
      }
      have += *got;
    }
    return have;
  });
  return complete;
}

bool GitBlobReader::skip(std::size_t size) {
  while (size > 0) {
    // Refills only when empty, so a skip larger than the buffer passes through it piece by piece.
    if (bufferStart_ == bufferEnd_ && !fill()) {
      return false;
    }
    const std::size_t step = std::min(size, bufferEnd_ - bufferStart_);
    bufferStart_ += step;
    size -= step;
  }
  return true;
}

}  // namespace kbpush::sources
