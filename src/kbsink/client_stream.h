// One client connection as httplib's request parser sees it: reads that give
// up after a quiet spell, when the whole request takes too long or when the
// server stops, and the request head (request line and headers) buffered
// whole and checked against size limits before httplib parses it.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sink_limits.h"

namespace kbpush::kbsink {

// Becomes readable for good once raised, so every connection waiting in
// poll() wakes at once when the server stops.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void raise();
  bool raised() const { return raised_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> raised_{false};
};

class ClientStream final : public httplib::Stream {
 public:
  enum class Head { ready, tooLarge, closed, timedOut, stopping };
  // Why the last read gave no bytes.
  enum class End { none, closed, timedOut, stopping, failed };

  ClientStream(int fd, const StreamLimits& limits, const StopSignal& stop);

  // Waits for the next request and buffers its head. The request's time
  // limit starts with its first byte.
  Head readHead();
  // What is buffered of the current request, from its start; after a
  // refused head, as much of it as was read.
  std::string_view head() const;
  End end() const { return end_; }
  // Sends what write() has kept back; false when the client is gone.
  bool flush();
  // Sends bytes httplib did not produce (a refusal before any parsing).
  bool writeAll(std::string_view bytes);
  // Closes the sending side and reads what the client still sends for a
  // moment, so that a client still sending a body it was told not to send
  // reads the reply instead of a connection reset.
  void drainAfterReply();

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Wait { ready, timedOut, stopping, failed };

  Wait waitFor(short events, std::chrono::milliseconds timeout) const;
  ssize_t send(const char* ptr, size_t size);
  // Reads more bytes into the buffer after at most `quiet` of silence, and
  // never past `deadline`; false (with end_ set) when none came.
  bool fill(std::chrono::milliseconds quiet, Clock::time_point deadline);
  // Moves the unread bytes to the front of the buffer.
  void compact();
  // Looks for the blank line ending the head among the new bytes.
  std::optional<Head> scanHead();

  const int fd_;
  const StreamLimits& limits_;
  const StopSignal& stop_;
  // Unread bytes are [begin_, filled_). A head being read starts at 0.
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t filled_ = 0;
  std::size_t scanned_ = 0;    // bytes of the head looked at so far
  std::size_t lineStart_ = 0;  // where the line being read began
  std::size_t lines_ = 0;      // complete lines of the head so far
  // httplib writes a reply's head and body separately; they go out as one.
  std::string out_;
  std::string peer_, local_;
  int peerPort_ = -1, localPort_ = -1;
  bool firstRequest_ = true;
  Clock::time_point deadline_ = Clock::time_point::max();
  End end_ = End::none;
};

}  // namespace kbpush::kbsink
