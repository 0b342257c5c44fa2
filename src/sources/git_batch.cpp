/*
 * Fetches blobs by writing one object id at a time to a running git and reading back a header
 * line, the content and a closing newline. All reads go on from bufferStart_ in buffer_, so each
 * reply has to be used up to its last byte before the next id is sent. Once the place in the
 * stream is in doubt, broken_ is set and the process dropped, and every later read gives nullopt.
 */
#include "sources/git_batch.h"

#include <charconv>
#include <new>
#include <stdexcept>
#include <utility>

namespace kbpush::sources {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

GitBlobReader::GitBlobReader(std::string gitProgram, std::string repositoryDir)
    : gitProgram_(std::move(gitProgram)), repositoryDir_(std::move(repositoryDir)) {}

// Git is started by the first read that needs it, and a failed start is remembered so that it is
// not tried for each file.
bool GitBlobReader::ensureStarted() {
  if (process_ || broken_) {
    return !broken_;
  }
  auto started = base::PipeProcess::start(
      {gitProgram_, "-C", repositoryDir_, "cat-file", "--batch"}, base::ChildInput::kPipe);
  if (!started) {
    broken_ = true;
    return false;
  }
  process_.emplace(std::move(*started));
  return true;
}

bool GitBlobReader::fill() {
  // The buffer is emptied only when everything in it has been used; unread bytes stay and the new
  // ones are added behind them.
  if (bufferStart_ == buffer_.size()) {
    buffer_.clear();
    bufferStart_ = 0;
  }
  const std::size_t had = buffer_.size();
  buffer_.resize(had + kChunk);
  auto got = process_->read(buffer_.data() + had, kChunk);
  buffer_.resize(had + (got ? *got : 0));
  // False stands for a read error and for the end of output alike.
  return got && *got > 0;
}

// Text without a closing newline at the end of output is not returned as a line.
std::optional<std::string> GitBlobReader::readLine() {
  for (;;) {
    const std::size_t end = buffer_.find('\n', bufferStart_);
    if (end != std::string::npos) {
      std::string line = buffer_.substr(bufferStart_, end - bufferStart_);
      bufferStart_ = end + 1;
      return line;
    }
    if (!fill()) {
      return std::nullopt;
    }
  }
}

bool GitBlobReader::readExactly(std::string& into, std::size_t size) {
  into.clear();
  into.reserve(size);
  // Takes no more than size, so bytes belonging to whatever follows remain in the buffer.
  const std::size_t buffered = std::min(size, buffer_.size() - bufferStart_);
  into.append(buffer_, bufferStart_, buffered);
  bufferStart_ += buffered;
  // The rest goes straight into its place: a large file is never copied.
  std::size_t have = into.size();
  into.resize(size);
  while (have < size) {
    auto got = process_->read(into.data() + have, size - have);
    if (!got || *got == 0) {
      return false;
    }
    have += *got;
  }
  return true;
}

// Goes through the buffer chunk by chunk, so a large unwanted object is never held whole.
bool GitBlobReader::skip(std::size_t size) {
  while (size > 0) {
    if (bufferStart_ == buffer_.size() && !fill()) {
      return false;
    }
    const std::size_t step = std::min(size, buffer_.size() - bufferStart_);
    bufferStart_ += step;
    size -= step;
  }
  return true;
}

std::optional<std::string> GitBlobReader::read(std::string_view oid) {
  // An object id is hex; anything else could break the one-line protocol.
  if (oid.empty() || oid.find_first_not_of("0123456789abcdef") != std::string_view::npos ||
      !ensureStarted()) {
    return std::nullopt;
  }
  auto giveUp = [this]() -> std::optional<std::string> {
    broken_ = true;
    process_.reset();
    return std::nullopt;
  };
  if (!process_->write(std::string(oid) + "\n")) {
    return giveUp();
  }
  // "<oid> <type> <size>" or "<oid> missing"; the echoed id keeps us in step.
  auto header = readLine();
  if (!header || !header->starts_with(oid) || header->size() <= oid.size() ||
      (*header)[oid.size()] != ' ') {
    return giveUp();
  }
  std::string_view rest = std::string_view(*header).substr(oid.size() + 1);
  // This reply is complete in one line, so the stream is still in step and the reader stays
  // usable.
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
  // The whole field must be a number that fits; without a sure size the end of the reply cannot be
  // found.
  if (error != std::errc() || end != sizeText.data() + sizeText.size()) {
    return giveUp();
  }
  if (type != "blob") {
    // The extra byte is the newline after the content: for a tree of 40 bytes, 41 are passed over.
    return skip(size + 1) ? std::nullopt : giveUp();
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
  // Git does not count this newline in the size. Reading it leaves the stream at the next header
  // and confirms that the size was right.
  if (!readExactly(newline, 1) || newline != "\n") {
    return giveUp();
  }
  return content;
}

}  // namespace kbpush::sources
