// kbsink's HTTP side: the Knowledge API routes that kbpush calls, plus a
// listing of what was received and pages to browse it, served on a loopback
// address from a DocumentStore. Binding and serving are separate so the
// caller learns the port before the first request can arrive.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kbsink/document_store.h"
#include "kbsink/http_message.h"
#include "kbsink/sink_limits.h"

namespace kbpush::kbsink {

class ByteBudget;
class ConnectionServer;
class WebPages;
struct BodyPlan;

inline constexpr int kDefaultPort = 8788;

struct ListenAddress {
  std::string host = "127.0.0.1";
  int port = kDefaultPort;  // 0 = any free port
};

// "[HOST:]PORT", where HOST must be loopback: 127.x.x.x, localhost or ::1
// (also written "[::1]").
base::Result<ListenAddress> parseListenAddress(std::string_view text);

// A byte count: digits with an optional K, M or G (powers of 1024, an
// optional trailing "iB" or "B"), such as 4096, 64M or 1GiB.
base::Result<std::size_t> parseByteSize(std::string_view text);

struct SinkOptions {
  ListenAddress listen;
  std::string token;  // empty = no authorization asked
  // Gets one "METHOD PATH STATUS" line per request, from any serving thread;
  // a stored document's line also names its source URI, quoted.
  std::function<void(std::string_view line)> log;
  SinkLimits limits;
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
  // Returns at once; serve() returns as soon as every handler has finished,
  // whatever the clients are doing. A document is stored before its reply
  // is sent, so every acknowledged document is in the store.
  void stop();

 private:
  bool authorized(const Request& req) const;
  // Answers what can be answered from the request head alone (a wrong
  // token, a body too large, no room for the body); true when it did.
  // Otherwise says whether, and how much of, the body is to be read.
  bool judgeHead(const Request& req, Response& res, BodyPlan& plan);
  void handle(Request& req, Response& res, BodyPlan& plan);
  void postDocument(Request& req, Response& res, BodyPlan& plan);
  void listDocuments(const Request& req, Response& res);
  void getDocument(const Request& req, Response& res);
  void deleteAll(Response& res);
  void log(const Request& req, const Response& res);
  static void methodNotAllowed(Response& res, const char* allow);

  DocumentStore& store_;
  SinkOptions options_;
  std::unique_ptr<ByteBudget> budget_;
  std::unique_ptr<ConnectionServer> server_;
  std::unique_ptr<WebPages> pages_;
  int port_ = -1;
  std::mutex logMutex_;  // keeps lines from different threads whole
};

}  // namespace kbpush::kbsink
