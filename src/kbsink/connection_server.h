// kbsink's HTTP connections, on Boost.Beast: a thread for each connection
// (up to a limit, beyond which a client hears 503) that alone reads and
// writes its socket, request heads framed strictly and checked against size
// limits, bodies read only when a route asks for them, every wait bounded
// in time, and a stop that wakes every connection at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "kbsink/byte_budget.h"
#include "kbsink/http_message.h"
#include "kbsink/sink_limits.h"

namespace kbpush::kbsink {

class DeadlineStream;

// The body of every error reply: {"error":"<reason>"}.
std::string errorBody(std::string_view reason);

// What a request's head lets through to its handler.
struct BodyPlan {
  bool read = false;  // otherwise the reply comes from the head alone
  std::size_t limit = 0;
  std::size_t reserve = 0;  // buffer taken at once, so it never has to grow
  std::optional<ByteBudget::Ticket> admission;
};

// A request's head as it came.
struct RequestHead {
  std::string method;
  std::string target;
  int version = 11;  // 10 for HTTP/1.0
  HeaderList headers;
};
// True when two readers could end the body in two places (RFC 9112,
// section 6): Content-Length beside Transfer-Encoding, differing or
// malformed lengths, any coding but chunked once, or chunked in HTTP/1.0.
// The bytes after such a head could be read as a request of their own.
bool ambiguousFraming(const RequestHead& head);
// The request as the routes see it: the target in origin form, and the
// authority of an absolute-form target (RFC 9112, section 3.2.2) as its
// Host, in place of any Host header sent.
Request requestFrom(RequestHead head);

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

 private:
  void accept();
  // One connection, on its own thread, from its accepting to its closing.
  void converse(DeadlineStream& stream);
  void refuse(DeadlineStream& stream);
  void startThread(base::UniqueFd socket, bool overLimit);

  const StreamLimits limits_;
  const std::size_t maxConnections_;
  const HeadHandler head_;
  const Handler handler_;
  const Logger logger_;
  base::UniqueFd listen_;
  base::UniqueFd stopFd_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t serving_ = 0;  // connections within the limit
  std::size_t threads_ = 0;  // every connection's thread, refused ones too
};

}  // namespace kbpush::kbsink
