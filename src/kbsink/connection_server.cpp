#include "kbsink/connection_server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kbsink/reply_compression.h"

namespace kbpush::kbsink {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a client that was sent a refusal may go on sending what it had
// started (the rest of a body) before its connection is cut: long enough
// that it reads the reply rather than a reset.
constexpr auto kDrainTime = 1s;

enum class Phase {
  waiting,    // for the next request (or the first)
  head,       // the request line came; the headers are arriving
  body,       // a route takes the body, which is arriving
  answering,  // a handler or the reply has the connection
  cut,        // refused or timed out: only waiting to be closed
};

std::string statusLine(int status) {
  const char* reason = MHD_get_reason_phrase_for(static_cast<unsigned>(status));
  return fmt::format("HTTP/1.1 {} {}", status, reason == nullptr ? "" : reason);
}

// A whole reply for the cases where libmicrohttpd has no request to reply
// to: the connection beyond the limit, the body that stopped arriving.
std::string cannedReply(int status, std::string_view reason) {
  const std::string body = errorBody(reason);
  return fmt::format(
      "{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      statusLine(status), body.size(), body);
}

unsigned secondsAtLeastOne(std::chrono::milliseconds duration) {
  return static_cast<unsigned>(
      std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(duration).count()));
}

std::string urlHost(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

enum MHD_Result collectHeader(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  static_cast<HeaderList*>(cls)->emplace_back(key == nullptr ? "" : key,
                                              value == nullptr ? "" : value);
  return MHD_YES;
}

bool carriesBody(const Request& req) {
  const std::string length = req.header("Content-Length");
  return req.hasHeader("Transfer-Encoding") || (!length.empty() && length != "0");
}

// The bytes of the request line and headers, as near as the parsed request
// tells them.
std::size_t headSize(const Request& req) {
  std::size_t size = req.method.size() + req.target.size() + sizeof(" HTTP/1.1\r\n\r\n");
  for (const auto& [name, value] : req.headers) {
    size += name.size() + value.size() + 4;
  }
  return size;
}

// Bytes the client sent that are still waiting to be read: a client whose
// bytes arrived in time is not silent, however late its thread gets to them.
bool hasUnreadBytes(int fd) {
  int count = 0;
  return ioctl(fd, FIONREAD, &count) == 0 && count > 0;
}

void freeBody(void* body) {
  delete static_cast<std::string*>(body);
}

}  // namespace

struct ConnectionServer::Connection {
  int fd = -1;
  MHD_Connection* mhd = nullptr;
  Phase phase = Phase::waiting;
  // When the connection is cut if nothing else happens first.
  Clock::time_point deadline = Clock::time_point::max();
  // The end of the time the whole request may take.
  Clock::time_point requestDeadline = Clock::time_point::max();
  Exchange* exchange = nullptr;
};

// One request, from its request line to the end of its reply.
struct ConnectionServer::Exchange {
  Request request;
  BodyPlan plan;
  bool started = false;               // the head was parsed and judged
  std::atomic<bool> answered{false};  // a reply was given
  // A reply made from the head of a request without a body, handed over on
  // the next call: libmicrohttpd closes the connection after a reply
  // queued in the first call, which is right only when a body is left
  // unread.
  std::optional<Response> pending;
};

namespace {

ConnectionServer::Connection* connectionOf(MHD_Connection* mhd) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info == nullptr ? nullptr
                         : static_cast<ConnectionServer::Connection*>(info->socket_context);
}

void setTimeout(MHD_Connection* mhd, std::chrono::milliseconds timeout) {
  MHD_set_connection_option(mhd, MHD_CONNECTION_OPTION_TIMEOUT, secondsAtLeastOne(timeout));
}

// Hands `res` to libmicrohttpd; false when it would not take it.
bool queue(ConnectionServer& server, MHD_Connection* mhd, ConnectionServer::Exchange& exchange,
           Response& res) {
  const Request& req = exchange.request;
  exchange.answered = true;
  maybeCompress(req, res);
  server.log(req, res);
  auto* body = new std::string(std::move(res.body));
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), &freeBody, body);
  if (response == nullptr) {
    delete body;
    return false;
  }
  for (const auto& [name, value] : res.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  const enum MHD_Result queued =
      MHD_queue_response(mhd, static_cast<unsigned>(res.status), response);
  MHD_destroy_response(response);
  return queued == MHD_YES;
}

enum MHD_Result onAccess(void* cls, MHD_Connection* mhd, const char*, const char* method,
                         const char*, const char* uploadData, size_t* uploadSize,
                         void** requestCls) {
  auto& server = *static_cast<ConnectionServer*>(cls);
  auto* exchange = static_cast<ConnectionServer::Exchange*>(*requestCls);
  ConnectionServer::Connection* connection = connectionOf(mhd);
  if (exchange == nullptr || connection == nullptr) {
    return MHD_NO;
  }
  if (exchange->answered) {
    // Whatever still comes of a body that was refused is dropped, and the
    // connection ends with it.
    if (*uploadSize == 0) {
      return MHD_NO;
    }
    *uploadSize = 0;
    return MHD_YES;
  }
  Request& req = exchange->request;
  Response res;
  if (exchange->pending) {
    return queue(server, mhd, *exchange, *exchange->pending) ? MHD_YES : MHD_NO;
  }
  if (!exchange->started) {
    if (server.isCut(connection)) {
      return MHD_NO;
    }
    exchange->started = true;
    req.method = method;
    MHD_get_connection_values(mhd, MHD_HEADER_KIND, &collectHeader, &req.headers);
    const StreamLimits& limits = server.limits();
    const bool body = carriesBody(req);
    // Head limits: what libmicrohttpd would take is larger (its memory
    // limit is set above them), so these replies are ours.
    bool refused = true;
    if (req.headers.size() > limits.maxHeaderCount || headSize(req) > limits.maxHeadBytes) {
      res.status = 431;
      res.setContent(errorBody("request header fields too large"), "application/json");
      res.setHeader("Connection", "close");
    } else {
      refused = server.headHandler()(req, res, exchange->plan);
    }
    if (!refused && body && exchange->plan.read) {
      req.body.reserve(exchange->plan.reserve);
      // Returning without a reply makes libmicrohttpd send "100 Continue"
      // to a client that asked for it.
      return server.bodyArrived(connection, *exchange, {}) ? MHD_YES : MHD_NO;
    }
    if (!refused) {
      server.bodyComplete(connection);
      server.handler()(req, res, exchange->plan);
    }
    if (!body) {
      exchange->pending = std::move(res);
      return MHD_YES;
    }
    // Unread, the rest of the body would be taken for the next request.
    res.setHeader("Connection", "close");
    return queue(server, mhd, *exchange, res) ? MHD_YES : MHD_NO;
  }
  if (*uploadSize > 0) {
    const std::string_view bytes(uploadData, *uploadSize);
    *uploadSize = 0;
    return server.bodyArrived(connection, *exchange, bytes) ? MHD_YES : MHD_NO;
  }
  server.bodyComplete(connection);
  server.handler()(req, res, exchange->plan);
  return queue(server, mhd, *exchange, res) ? MHD_YES : MHD_NO;
}

void* onRequestLine(void* cls, const char* uri, MHD_Connection* mhd) {
  auto& server = *static_cast<ConnectionServer*>(cls);
  auto exchange = std::make_unique<ConnectionServer::Exchange>();
  Request& req = exchange->request;
  req.target = uri == nullptr ? "" : uri;
  const auto question = req.target.find('?');
  req.path = decodePercent(std::string_view(req.target).substr(0, question), false);
  if (question != std::string::npos) {
    req.params = parseQuery(std::string_view(req.target).substr(question + 1));
  }
  if (ConnectionServer::Connection* connection = connectionOf(mhd); connection != nullptr) {
    server.requestStarted(connection, *exchange);
  }
  setTimeout(mhd, server.limits().readTimeout);
  return exchange.release();
}

void onCompleted(void* cls, MHD_Connection* mhd, void** requestCls,
                 enum MHD_RequestTerminationCode) {
  auto& server = *static_cast<ConnectionServer*>(cls);
  std::unique_ptr<ConnectionServer::Exchange> exchange(
      static_cast<ConnectionServer::Exchange*>(*requestCls));
  *requestCls = nullptr;
  if (ConnectionServer::Connection* connection = connectionOf(mhd); connection != nullptr) {
    server.requestEnded(connection);
  }
  setTimeout(mhd, server.limits().keepAliveTimeout);
}

void onConnection(void* cls, MHD_Connection* mhd, void** socketContext,
                  enum MHD_ConnectionNotificationCode code) {
  auto& server = *static_cast<ConnectionServer*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto connection = std::make_unique<ConnectionServer::Connection>();
    connection->mhd = mhd;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CONNECTION_FD);
    connection->fd = info == nullptr ? -1 : info->connect_fd;
    *socketContext = connection.get();
    server.connectionStarted(connection.release());
  } else if (*socketContext != nullptr) {
    server.connectionClosed(static_cast<ConnectionServer::Connection*>(*socketContext));
    *socketContext = nullptr;
  }
}

}  // namespace

std::string errorBody(std::string_view reason) {
  return nlohmann::json{{"error", reason}}.dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

ConnectionServer::ConnectionServer(const StreamLimits& limits, std::size_t maxConnections,
                                   HeadHandler head, Handler handler, Logger logger)
    : limits_(limits),
      maxConnections_(maxConnections),
      head_(std::move(head)),
      handler_(std::move(handler)),
      logger_(std::move(logger)),
      stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ConnectionServer::~ConnectionServer() {
  stop();
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);
  }
  if (listenFd_ >= 0) {
    close(listenFd_);
  }
  if (stopFd_ >= 0) {
    close(stopFd_);
  }
}

base::Result<int> ConnectionServer::bind(const std::string& host, int port) {
  const std::string where = fmt::format("{}:{}", urlHost(host), port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
      rc != 0) {
    return base::failf("cannot listen on {}: {}", where, gai_strerror(rc));
  }
  int error = 0;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    const int fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    // SO_REUSEPORT stays off: a second sink on the same port must fail
    // rather than take half the requests.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(fd, at->ai_addr, at->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) {
      listenFd_ = fd;
      break;
    }
    error = errno;
    close(fd);
  }
  freeaddrinfo(found);
  if (listenFd_ < 0) {
    return base::failf("cannot listen on {}: {}", where, std::strerror(error));
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

bool ConnectionServer::serve() {
  if (listenFd_ < 0 || stopFd_ < 0) {
    return false;
  }
  if (stopping_) {
    return true;
  }
  // Room for the largest head the limits allow, its parsed headers, and
  // the reply's own headers; libmicrohttpd refuses heads past it by itself.
  const std::size_t memory = std::max<std::size_t>(64 * 1024, 2 * limits_.maxHeadBytes + 16 * 1024);
  daemon_ = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC,
      0, nullptr, nullptr, &onAccess, this, MHD_OPTION_LISTEN_SOCKET, listenFd_,
      // A backstop: kbsink answers the connections beyond its own limit.
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(maxConnections_ + 16),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, memory, MHD_OPTION_CONNECTION_TIMEOUT,
      secondsAtLeastOne(limits_.readTimeout), MHD_OPTION_NOTIFY_CONNECTION, &onConnection, this,
      MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, this, MHD_OPTION_URI_LOG_CALLBACK, &onRequestLine,
      this,
#if MHD_VERSION >= 0x00097701
      // The Host check is kbsink's own: a request without Host comes from no
      // browser and is served, as it always was.
      MHD_OPTION_CLIENT_DISCIPLINE_LVL, -3,
#endif
      MHD_OPTION_END);
  if (daemon_ == nullptr) {
    return false;
  }
  // The daemon closes the listening socket when it stops.
  listenFd_ = -1;
  running_ = true;
  watchdog_ = std::thread([this] { watch(); });
  pollfd stop{stopFd_, POLLIN, 0};
  while (!stopping_) {
    poll(&stop, 1, -1);
  }
  {
    std::lock_guard lock(mutex_);
    for (Connection* connection : connections_) {
      if (connection->phase != Phase::answering && connection->phase != Phase::cut) {
        cutOff(*connection, 503, "shutting down");
      }
    }
  }
  changed_.notify_all();
  watchdog_.join();
  // Waits for the handlers still running; a connection that gets to wait
  // for another request meanwhile is cut as it does (requestEnded).
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  running_ = false;
  return true;
}

void ConnectionServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (stopFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stopFd_, &one, sizeof(one));
  }
  changed_.notify_all();
}

void ConnectionServer::log(const Request& req, const Response& res) const {
  if (logger_) {
    logger_(req, res);
  }
}

void ConnectionServer::connectionStarted(Connection* connection) {
  std::lock_guard lock(mutex_);
  connections_.insert(connection);
  if (++open_ > maxConnections_) {
    // Sent here, on the accepting thread, so it must never wait: one try at
    // a reply that fits any fresh socket's buffer.
    const std::string reply = cannedReply(503, "too many connections");
    [[maybe_unused]] const ssize_t sent =
        send(connection->fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    shutdown(connection->fd, SHUT_WR);
    connection->phase = Phase::cut;
    connection->deadline = Clock::now() + kDrainTime;
  } else if (stopping_) {
    cutOff(*connection, 503, "shutting down");
    return;
  } else {
    connection->deadline = Clock::now() + limits_.readTimeout;
  }
  changed_.notify_all();
}

void ConnectionServer::connectionClosed(Connection* connection) {
  {
    std::lock_guard lock(mutex_);
    connections_.erase(connection);
    --open_;
  }
  delete connection;
}

void ConnectionServer::requestStarted(Connection* connection, Exchange& exchange) {
  std::lock_guard lock(mutex_);
  if (connection->phase == Phase::cut) {
    return;
  }
  if (stopping_) {
    cutOff(*connection, 503, "shutting down");
    return;
  }
  connection->phase = Phase::head;
  connection->exchange = &exchange;
  connection->requestDeadline = Clock::now() + limits_.requestTimeout;
  connection->deadline = connection->requestDeadline;
  changed_.notify_all();
}

void ConnectionServer::requestEnded(Connection* connection) {
  std::lock_guard lock(mutex_);
  connection->exchange = nullptr;
  if (connection->phase == Phase::cut) {
    return;
  }
  if (stopping_) {
    connection->phase = Phase::waiting;
    cutOff(*connection, 503, "shutting down");
    return;
  }
  connection->phase = Phase::waiting;
  connection->deadline = Clock::now() + limits_.keepAliveTimeout;
  connection->requestDeadline = Clock::time_point::max();
  changed_.notify_all();
}

bool ConnectionServer::bodyArrived(Connection* connection, Exchange& exchange,
                                   std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (connection->phase == Phase::cut || stopping_) {
    return false;
  }
  connection->phase = Phase::body;
  std::string& body = exchange.request.body;
  if (bytes.size() > exchange.plan.limit - body.size()) {
    // libmicrohttpd takes a reply only once the body is complete; this one
    // is cut off at the limit instead.
    cutOff(*connection, 413, "request too large");
    return true;
  }
  body.append(bytes);
  connection->deadline = std::min(Clock::now() + limits_.readTimeout, connection->requestDeadline);
  changed_.notify_all();
  return true;
}

bool ConnectionServer::isCut(Connection* connection) const {
  std::lock_guard lock(mutex_);
  return connection->phase == Phase::cut;
}

void ConnectionServer::bodyComplete(Connection* connection) {
  std::lock_guard lock(mutex_);
  if (connection->phase != Phase::cut) {
    connection->phase = Phase::answering;
  }
}

void ConnectionServer::cutOff(Connection& connection, int status, std::string_view reason) {
  const Clock::time_point now = Clock::now();
  if (connection.phase == Phase::body && connection.exchange != nullptr) {
    // libmicrohttpd has nothing to reply with while a body arrives; the
    // reply is written here, and nothing else writes to the socket then.
    const std::string reply = cannedReply(status, reason);
    [[maybe_unused]] const ssize_t sent =
        send(connection.fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    Response res;
    res.status = status;
    log(connection.exchange->request, res);
    shutdown(connection.fd, stopping_ ? SHUT_RDWR : SHUT_WR);
    connection.deadline = stopping_ ? Clock::time_point::max() : now + kDrainTime;
    connection.exchange->answered = true;
  } else {
    shutdown(connection.fd, SHUT_RDWR);
    connection.deadline = Clock::time_point::max();
  }
  connection.phase = Phase::cut;
}

void ConnectionServer::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (Connection* connection : connections_) {
      if (connection->phase == Phase::answering ||
          connection->deadline == Clock::time_point::max()) {
        continue;
      }
      if (connection->deadline > now) {
        next = std::min(next, connection->deadline);
      } else if (connection->phase == Phase::cut) {
        // The client had its moment to read the refusal.
        shutdown(connection->fd, SHUT_RDWR);
        connection->deadline = Clock::time_point::max();
      } else if (connection->phase != Phase::head &&
                 connection->deadline < connection->requestDeadline &&
                 hasUnreadBytes(connection->fd)) {
        connection->deadline = std::min(now + limits_.readTimeout, connection->requestDeadline);
        next = std::min(next, connection->deadline);
      } else {
        cutOff(*connection, 408, "request timeout");
        next = std::min(next, connection->deadline);
      }
    }
    if (next == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, next);
    }
  }
}

}  // namespace kbpush::kbsink
