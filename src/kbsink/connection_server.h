// httplib's request handling on kbsink's own terms: a thread for each
// connection (up to a limit), so slow or idle clients never hold up the
// others; every request read through a ClientStream, so it is bounded in
// time and head size; and a stop that wakes every connection at once.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "byte_budget.h"
#include "client_stream.h"

namespace kbpush::kbsink {

// The body of every error reply: {"error":"<reason>"}.
std::string errorBody(std::string_view reason);

// What the serving thread knows about the request it answers. httplib runs a
// request's handlers and its logger on the thread that read the request, so
// they reach it through current().
struct RequestState {
  bool parsed = false;  // httplib understood the request line and headers
  bool hasBody = false;
  bool bodyRead = false;  // a handler took the whole body
  std::optional<ByteBudget::Ticket> admission;
  std::string logNote;  // appended to the request's log line
  ClientStream* stream = nullptr;

  // The next request can follow on the same connection only when this one
  // left nothing of itself unread.
  bool leavesConnectionUsable() const { return parsed && (!hasBody || bodyRead); }
  // Null outside a request.
  static RequestState* current();
};

class ConnectionServer : public httplib::Server {
 public:
  ConnectionServer(const StreamLimits& limits, std::size_t maxConnections);

  // httplib's logger, also given the refusals made before httplib saw the
  // request (a head over the limits, one connection too many).
  void setLogger(httplib::Logger logger);
  // Lets a larger burst of connections wait for accept() than httplib's
  // fixed backlog of 5; call after binding.
  void widenBacklog();
  // Wakes every connection: each closes as soon as it is not inside a
  // handler. httplib's own stop() then ends the accept loop.
  void wakeAll() { stop_.raise(); }
  bool stopping() const { return stop_.raised(); }

 private:
  bool process_and_close_socket(socket_t sock) override;
  void serveConnection(int fd);
  void refuseHead(ClientStream& stream);
  void refuseConnection(int fd);

  const StreamLimits limits_;
  const std::size_t maxConnections_;
  StopSignal stop_;
  httplib::Logger logger_;
};

}  // namespace kbpush::kbsink
