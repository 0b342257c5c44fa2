// kbsink's HTTP side: the Knowledge API routes that kbpush calls, plus a
// listing of what was received, served on a loopback address from a
// DocumentStore. Binding and serving are separate so the caller learns the
// port before the first request can arrive.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "document_store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kbpush::kbsink {

inline constexpr int kDefaultPort = 8788;

struct ListenAddress {
  std::string host = "127.0.0.1";
  int port = kDefaultPort;  // 0 = any free port
};

// "[HOST:]PORT", where HOST must be loopback: 127.x.x.x, localhost or ::1
// (also written "[::1]").
base::Result<ListenAddress> parseListenAddress(std::string_view text);

struct SinkOptions {
  ListenAddress listen;
  std::string token;  // empty = no authorization asked
  // Gets one "METHOD PATH STATUS" line per request, from any serving thread.
  std::function<void(std::string_view line)> log;
};

class SinkServer {
 public:
  SinkServer(DocumentStore& store, SinkOptions options);
  ~SinkServer();
  SinkServer(const SinkServer&) = delete;
  SinkServer& operator=(const SinkServer&) = delete;

  base::Status bind();
  int port() const { return port_; }
  // "http://HOST:PORT" with the port actually bound.
  std::string baseURL() const;

  // Serves until stop(); false when serving ended for another reason.
  bool serve();
  bool isRunning() const;
  // Safe from any thread at any time, also before serve() has started.
  void stop();

 private:
  void installRoutes();
  bool authorized(const httplib::Request& req) const;
  void handle(const httplib::Request& req, httplib::Response& res);
  void postDocument(const httplib::Request& req, httplib::Response& res);
  void listDocuments(httplib::Response& res);
  void deleteAll(httplib::Response& res);
  static void methodNotAllowed(httplib::Response& res, const char* allow);

  DocumentStore& store_;
  SinkOptions options_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopRequested_{false};
  std::mutex logMutex_;  // keeps lines from different threads whole
};

}  // namespace kbpush::kbsink
