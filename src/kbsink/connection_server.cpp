#include "connection_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/percent.h"

namespace kbpush::kbsink {
namespace {

thread_local RequestState* tCurrentRequest = nullptr;
// Set while the accept thread turns away a connection over the limit.
thread_local bool tOverCapacity = false;

// Makes a request's state reachable from httplib's callbacks while it is served.
class CurrentRequest {
 public:
  explicit CurrentRequest(RequestState& state) { tCurrentRequest = &state; }
  ~CurrentRequest() { tCurrentRequest = nullptr; }
  CurrentRequest(const CurrentRequest&) = delete;
  CurrentRequest& operator=(const CurrentRequest&) = delete;
};

// One thread per connection. httplib's own pool has a fixed number of
// threads, each held by one connection for as long as it lasts, so a handful
// of idle clients was enough to leave nobody to answer the rest.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t limit) : limit_(limit) {}

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    for (auto it : finished_) {
      it->join();
      running_.erase(it);
    }
    finished_.clear();
    if (running_.size() < limit_) {
      const auto slot = running_.emplace(running_.end());
      try {
        // fn is copied, not moved: if no thread can be made it is still here
        // to close its socket.
        *slot = std::thread([this, slot, fn] {
          fn();
          std::lock_guard done(mutex_);
          finished_.push_back(slot);
        });
        return;
      } catch (const std::system_error&) {
        running_.erase(slot);
      }
    }
    lock.unlock();
    tOverCapacity = true;
    fn();
    tOverCapacity = false;
  }

  void shutdown() override {
    std::list<std::thread> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(running_);
      finished_.clear();
    }
    for (auto& thread : all) {
      thread.join();
    }
  }

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::list<std::thread> running_;
  std::vector<std::list<std::thread>::iterator> finished_;
};

bool carriesBody(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         req.get_header_value<std::uint64_t>("Content-Length") > 0;
}

struct Refusal {
  int status;
  const char* statusText;
  const char* reason;
};
constexpr Refusal kHeadTooLarge{431, "Request Header Fields Too Large",
                                "request header fields too large"};
constexpr Refusal kTooManyConnections{503, "Service Unavailable", "too many connections"};

// A whole reply for a request httplib never parsed.
std::string cannedReply(const Refusal& refusal) {
  const std::string body = errorBody(refusal.reason);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      refusal.status, refusal.statusText, body.size(), body);
}

// Method and path of a request line, as httplib would have read them, for
// the log line of a request refused before httplib saw it.
httplib::Request requestLineOf(std::string_view head) {
  head = head.substr(0, head.find_first_of("\r\n"));
  httplib::Request req;
  const auto space = head.find(' ');
  req.method = std::string(head.substr(0, space));
  if (space != std::string_view::npos) {
    std::string_view target = head.substr(space + 1);
    target = target.substr(0, target.find(' '));
    target = target.substr(0, target.find('?'));
    req.path = base::unescapePercent(target).value_or(std::string(target));
  }
  return req;
}

}  // namespace

std::string errorBody(std::string_view reason) {
  return nlohmann::json{{"error", reason}}.dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

RequestState* RequestState::current() {
  return tCurrentRequest;
}

ConnectionServer::ConnectionServer(const StreamLimits& limits, std::size_t maxConnections)
    : limits_(limits), maxConnections_(maxConnections) {
  new_task_queue = [this] { return new ConnectionThreads(maxConnections_); };
  // Only the Keep-Alive reply header shows these two: connections here live
  // until they fall quiet, however many requests they carry.
  set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits_.keepAliveTimeout).count());
  set_keep_alive_max_count(1000000);
  // The reply says when the connection ends after it, so that a client does
  // not send its next request into a closing socket.
  set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const RequestState* state = RequestState::current();
    const bool ending = stopping() || state == nullptr || !state->leavesConnectionUsable();
    if (ending && req.get_header_value("Connection") != "close") {
      res.set_header("Connection", "close");
    }
  });
}

void ConnectionServer::setLogger(httplib::Logger logger) {
  logger_ = logger;
  // httplib logs a request right after writing its reply, which the stream
  // still holds: it leaves before the line is written.
  set_logger(
      [logger = std::move(logger)](const httplib::Request& req, const httplib::Response& res) {
        if (RequestState* state = RequestState::current(); state != nullptr) {
          state->stream->flush();
        }
        logger(req, res);
      });
}

void ConnectionServer::widenBacklog() {
  if (svr_sock_ != INVALID_SOCKET) {
    ::listen(svr_sock_, SOMAXCONN);
  }
}

bool ConnectionServer::process_and_close_socket(socket_t sock) {
  const int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  if (tOverCapacity) {
    refuseConnection(sock);
  } else {
    serveConnection(sock);
  }
  close(sock);
  return true;
}

void ConnectionServer::serveConnection(int fd) {
  ClientStream stream(fd, limits_, stop_);
  for (;;) {
    const ClientStream::Head head = stream.readHead();
    if (head == ClientStream::Head::tooLarge) {
      refuseHead(stream);
      return;
    }
    if (head != ClientStream::Head::ready) {
      return;
    }
    RequestState state;
    state.stream = &stream;
    CurrentRequest current(state);
    bool clientCloses = false;
    const bool replied =
        process_request(stream, false, clientCloses, [&state](httplib::Request& req) {
          state.parsed = true;
          state.hasBody = carriesBody(req);
          // httplib would compress every JSON reply a client accepts that
          // way. The replies to uploads are a few dozen bytes, and setting
          // up a compressor costs more than storing the document did.
          if (req.method != "GET") {
            req.headers.erase("Accept-Encoding");
          }
        });
    if (!stream.flush() || !replied || stopping()) {
      return;
    }
    if (!state.leavesConnectionUsable()) {
      stream.drainAfterReply();
      return;
    }
    if (clientCloses) {
      return;
    }
  }
}

void ConnectionServer::refuseHead(ClientStream& stream) {
  const bool sent = stream.writeAll(cannedReply(kHeadTooLarge));
  if (logger_) {
    httplib::Response res;
    res.status = kHeadTooLarge.status;
    logger_(requestLineOf(stream.head()), res);
  }
  if (sent) {
    stream.drainAfterReply();
  }
}

void ConnectionServer::refuseConnection(int fd) {
  // The accept thread sends this itself, so it must never wait: one try at
  // a reply that fits any fresh socket's buffer.
  const std::string reply = cannedReply(kTooManyConnections);
  [[maybe_unused]] const ssize_t sent =
      send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
}

}  // namespace kbpush::kbsink
