// kbsink's HTTP connections, served by libmicrohttpd through its public API:
// a thread for each connection (up to a limit, beyond which a client hears
// 503), request heads checked against size limits, bodies read only when
// a route asks for them, every wait bounded in time, and a stop that wakes
// every connection at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "kbsink/byte_budget.h"
#include "kbsink/http_message.h"
#include "kbsink/sink_limits.h"

struct MHD_Daemon;

namespace kbpush::kbsink {

// The body of every error reply: {"error":"<reason>"}.
std::string errorBody(std::string_view reason);

// What a request's head lets through to its handler.
struct BodyPlan {
  bool read = false;  // otherwise the reply comes from the head alone
  std::size_t limit = 0;
  std::size_t reserve = 0;  // buffer taken at once, so it never has to grow
  std::optional<ByteBudget::Ticket> admission;
};

class ConnectionServer {
 public:
  // Decides on a request whose head has arrived: true when `res` is the reply
  // already, false to go on (to read the body when `plan.read` says so).
  using HeadHandler = std::function<bool(const Request&, Response&, BodyPlan&)>;
  // Answers a request, its body (if read) in `req.body`.
  using Handler = std::function<void(Request&, Response&, BodyPlan&)>;
  // Told of each reply, from the serving thread, as it is handed over.
  using Logger = std::function<void(const Request&, const Response&)>;

  ConnectionServer(const StreamLimits& limits, std::size_t maxConnections, HeadHandler head,
                   Handler handler, Logger logger);
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Listens on HOST:PORT (0 for any free port); returns the bound port.
  base::Result<int> bind(const std::string& host, int port);
  // Serves until stop(); false when serving could not start.
  bool serve();
  bool isRunning() const { return running_; }
  // Safe from any thread, also before serve().
  void stop();

  // libmicrohttpd's callbacks; public only for the C functions that forward them.
  struct Connection;
  struct Exchange;
  void connectionStarted(Connection* connection);
  void connectionClosed(Connection* connection);
  void requestStarted(Connection* connection, Exchange& exchange);
  void requestEnded(Connection* connection);
  // False to end the connection without a reply.
  bool bodyArrived(Connection* connection, Exchange& exchange, std::string_view bytes);
  void bodyComplete(Connection* connection);
  bool isCut(Connection* connection) const;
  const StreamLimits& limits() const { return limits_; }
  const HeadHandler& headHandler() const { return head_; }
  const Handler& handler() const { return handler_; }
  void log(const Request& req, const Response& res) const;

 private:
  using Clock = std::chrono::steady_clock;
  void watch();
  // Ends a connection that ran out of time or is stopped; called locked.
  void cutOff(Connection& connection, int status, std::string_view reason);

  const StreamLimits limits_;
  const std::size_t maxConnections_;
  const HeadHandler head_;
  const Handler handler_;
  const Logger logger_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  MHD_Daemon* daemon_ = nullptr;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::size_t open_ = 0;  // connections libmicrohttpd has, guarded by mutex_

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::set<Connection*> connections_;
  std::thread watchdog_;
};

}  // namespace kbpush::kbsink
