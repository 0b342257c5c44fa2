/*
 * Carries one client connection for httplib, with limits on time and head size and a prompt end
 * when the server stops. readHead collects and measures a complete request head in buffer_ without
 * consuming it; httplib then takes the same bytes through read, which goes back to the socket once
 * they run out. Replies gather in out_ and leave on flush, which fill also calls before receiving.
 * Socket calls do not block: waiting happens in waitFor, which polls the socket together with the
 * StopSignal's descriptor.
 */
#include "client_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace kbpush::kbsink {
namespace {

using std::chrono::milliseconds;

// Reads go to the socket in pieces this large; httplib takes 4 KiB at a time.
constexpr std::size_t kReadChunk = 64 * 1024;
// Replies up to this size leave in one piece.
constexpr std::size_t kWriteBuffer = 16 * 1024;
// How long a refused client may go on sending before the connection closes.
constexpr milliseconds kLinger{1000};

// A negative timeout would make poll wait forever, so it becomes 0; larger values are cut to what
// an int holds.
int pollMillis(milliseconds timeout) {
  return static_cast<int>(std::clamp<milliseconds::rep>(timeout.count(), 0, INT_MAX));
}

// `query` is getpeername or getsockname.
void addressOf(int fd, int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  // On failure ip and port keep the values the caller gave them.
  if (query(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

}  // namespace

// The event descriptor lets a raise interrupt poll. waitFor never reads it, so once written it
// stays readable and wakes every stream that waits on it.
StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

void StopSignal::raise() {
  // The exchange lets only the first raise write. The flag is set before the write, so it still
  // takes effect at the next check if no descriptor could be created.
  if (!raised_.exchange(true) && fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof(one));
  }
}

// httplib asks for both addresses on every request; they are the same for
// the whole connection.
ClientStream::ClientStream(int fd, const StreamLimits& limits, const StopSignal& stop)
    : fd_(fd),
      limits_(limits),
      stop_(stop),
      buffer_(std::max(kReadChunk, limits.maxHeadBytes + 1)) {
  addressOf(fd_, getpeername, peer_, peerPort_);
  addressOf(fd_, getsockname, local_, localPort_);
}

// Stopping wins over readiness when both hold. Ready also covers a socket error or hang-up, which
// the caller's next recv or send then reports.
ClientStream::Wait ClientStream::waitFor(short events, milliseconds timeout) const {
  if (stop_.raised()) {
    return Wait::stopping;
  }
  pollfd fds[2] = {{fd_, events, 0}, {stop_.fd(), POLLIN, 0}};
  const int n = poll(fds, 2, pollMillis(timeout));
  if (n < 0) {
    // An interrupted wait counts as a wake-up: the caller tries again and
    // measures its limits afresh.
    return errno == EINTR ? Wait::ready : Wait::failed;
  }
  if (n == 0) {
    return Wait::timedOut;
  }
  return fds[1].revents != 0 ? Wait::stopping : Wait::ready;
}

void ClientStream::compact() {
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, filled_ - begin_);
    filled_ -= begin_;
    begin_ = 0;
  }
}

// Appends at least one byte and returns true, or returns false with the cause in end_. `quiet`
// limits a single wait, and `deadline` shortens that wait when less time is left. There must be
// free space after compacting, because a recv of length zero returns 0 and would pass for a closed
// connection.
bool ClientStream::fill(milliseconds quiet, Clock::time_point deadline) {
  // What is kept back may be what the client waits for ("100 Continue").
  if (!flush()) {
    end_ = End::failed;
    return false;
  }
  if (filled_ == buffer_.size()) {
    compact();
  }
  for (;;) {
    if (stop_.raised()) {
      end_ = End::stopping;
      return false;
    }
    const ssize_t n = recv(fd_, buffer_.data() + filled_, buffer_.size() - filled_, MSG_DONTWAIT);
    if (n > 0) {
      filled_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      end_ = End::closed;
      return false;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      end_ = End::failed;
      return false;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      end_ = End::timedOut;
      return false;
    }
    // Rounded up, so that 0.4 ms left waits 1 ms instead of polling with 0 and spinning until the
    // deadline.
    const auto left = std::chrono::ceil<milliseconds>(deadline - now);
    switch (waitFor(POLLIN, std::min(quiet, left))) {
      case Wait::ready:
        break;
      case Wait::timedOut:
        end_ = End::timedOut;
        return false;
      case Wait::stopping:
        end_ = End::stopping;
        return false;
      case Wait::failed:
        end_ = End::failed;
        return false;
    }
  }
}

ClientStream::Head ClientStream::readHead() {
  end_ = End::none;
  // scanHead measures from the start of the buffer, so leftovers of the previous request have to
  // move there first.
  compact();
  scanned_ = 0;
  lineStart_ = 0;
  lines_ = 0;
  deadline_ = Clock::time_point::max();
  // Bytes of a following request may already be buffered, in which case there is no idle wait.
  if (begin_ == filled_) {
    const milliseconds idle = firstRequest_ ? limits_.readTimeout : limits_.keepAliveTimeout;
    if (!fill(idle, Clock::now() + idle)) {
      return end_ == End::timedOut   ? Head::timedOut
             : end_ == End::stopping ? Head::stopping
                                     : Head::closed;
    }
  }
  firstRequest_ = false;
  // The request's time starts once its first bytes are here, not during the idle wait. read uses
  // the same deadline_, so head and body share one allowance.
  deadline_ = Clock::now() + limits_.requestTimeout;
  for (;;) {
    if (auto done = scanHead()) {
      return *done;
    }
    if (!fill(limits_.readTimeout, deadline_)) {
      return end_ == End::timedOut   ? Head::timedOut
             : end_ == End::stopping ? Head::stopping
                                     : Head::closed;
    }
  }
}

// httplib takes the first line as the request line and then header lines up
// to one that is exactly CR LF; the head is measured by that same rule, so
// httplib never reads past what was checked here.
std::optional<ClientStream::Head> ClientStream::scanHead() {
  const char* data = buffer_.data();
  for (;;) {
    const auto* newline =
        static_cast<const char*>(std::memchr(data + scanned_, '\n', filled_ - scanned_));
    if (newline == nullptr) {
      scanned_ = filled_;
      // With a limit of 8192, an unfinished head of 8192 bytes may go on and one of 8193 is too
      // large. The buffer has room for at least one byte beyond the limit, so this is noticed
      // before space runs out.
      return scanned_ > limits_.maxHeadBytes ? std::optional(Head::tooLarge) : std::nullopt;
    }
    const std::size_t lineEnd = static_cast<std::size_t>(newline - data) + 1;
    if (lineEnd > limits_.maxHeadBytes) {
      return Head::tooLarge;
    }
    // In "GET / HTTP/1.1\r\n\r\n" the first line ends at 16 and the second at 18: two bytes
    // starting with CR, so the head is complete. The first line never counts as blank.
    const bool blank = lines_ > 0 && lineEnd - lineStart_ == 2 && data[lineStart_] == '\r';
    ++lines_;
    lineStart_ = scanned_ = lineEnd;
    if (blank) {
      return Head::ready;
    }
    // The request line is not a header. With a limit of 100, the 101st header line is refused.
    if (lines_ - 1 > limits_.maxHeaderCount) {
      return Head::tooLarge;
    }
  }
}

// The view may run past the head into body bytes, and it is only good until the buffer is next
// filled or compacted.
std::string_view ClientStream::head() const {
  return {buffer_.data() + begin_, filled_ - begin_};
}

// Buffered bytes are served before the socket is touched. A closed connection gives 0; a timeout,
// a stop or an error gives -1.
ssize_t ClientStream::read(char* ptr, size_t size) {
  if (begin_ == filled_) {
    begin_ = filled_ = 0;
    if (!fill(limits_.readTimeout, deadline_)) {
      return end_ == End::closed ? 0 : -1;
    }
  }
  const std::size_t n = std::min(size, filled_ - begin_);
  std::memcpy(ptr, buffer_.data() + begin_, n);
  begin_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t ClientStream::send(const char* ptr, size_t size) {
  for (;;) {
    // May send only part of the data. MSG_NOSIGNAL turns a vanished client into an error instead
    // of a SIGPIPE that could end the process.
    const ssize_t n = ::send(fd_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      return n;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return -1;
    }
    if (waitFor(POLLOUT, limits_.writeTimeout) != Wait::ready) {
      return -1;
    }
  }
}

ssize_t ClientStream::write(const char* ptr, size_t size) {
  // Flushing first keeps the bytes in order. With 10 KiB held, a 7 KiB piece sends the old bytes
  // and is then kept; a 20 KiB piece goes straight to the socket, which may take just part of it.
  // A kept piece counts as written although it has not left yet.
  if (out_.size() + size > kWriteBuffer && !flush()) {
    return -1;
  }
  if (size > kWriteBuffer) {
    return send(ptr, size);
  }
  out_.append(ptr, size);
  return static_cast<ssize_t>(size);
}

bool ClientStream::flush() {
  std::size_t sent = 0;
  while (sent < out_.size()) {
    const ssize_t n = send(out_.data() + sent, out_.size() - sent);
    if (n <= 0) {
      // Part may already have gone out, so the rest is dropped rather than sent again from the
      // beginning later.
      out_.clear();
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  out_.clear();
  return true;
}

bool ClientStream::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(bytes.data(), bytes.size());
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return flush();
}

void ClientStream::drainAfterReply() {
  if (!flush()) {
    return;
  }
  // Ends the reply while still receiving: closing a TCP socket with unread input can reset the
  // connection and cost the client the reply.
  shutdown(fd_, SHUT_WR);
  const auto until = Clock::now() + std::min(kLinger, limits_.readTimeout);
  for (;;) {
    // Overwrites the buffer without regard to begin_ and filled_, so the stream cannot be read
    // from after this.
    const ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n > 0) {
      continue;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return;
    }
    const auto now = Clock::now();
    if (now >= until ||
        waitFor(POLLIN, std::chrono::ceil<milliseconds>(until - now)) != Wait::ready) {
      return;
    }
  }
}

bool ClientStream::is_readable() const {
  // Buffered bytes count first, since the socket may stay silent when the whole request has
  // already been received.
  return begin_ < filled_ || waitFor(POLLIN, limits_.readTimeout) == Wait::ready;
}

bool ClientStream::is_writable() const {
  return waitFor(POLLOUT, limits_.writeTimeout) == Wait::ready;
}

void ClientStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = peer_;
  port = peerPort_;
}

void ClientStream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = local_;
  port = localPort_;
}

}  // namespace kbpush::kbsink
