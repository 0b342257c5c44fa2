// A loopback server that speaks raw bytes, for replies no well-behaved
// server library would send: cut short, trickled, endless or malformed.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace kbpush::fakes {

// A loopback server that hands every accepted connection to a script. It
// reads the request head before the script runs, so the script decides
// only what the reply looks like.
class RawServer {
 public:
  using Script = std::function<void(int fd, const std::string& head)>;

  explicit RawServer(Script script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // "SCHEME://127.0.0.1:PORT/x"
  std::string url(std::string_view scheme = "http") const;
  int port() const { return port_; }
  int connections() const { return connections_; }

  // Writes everything unless the peer has gone.
  static void sendAll(int fd, std::string_view data);

 private:
  void serve();

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace kbpush::fakes
