#include "kbsink/connection_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/version.hpp>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/system_error.h"
#include "base/url.h"
#include "kbsink/deadline_stream.h"
#include "kbsink/reply_compression.h"

namespace kbpush::kbsink {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a client that was sent a refusal may go on sending what it had
// started (the rest of a body) before its connection is closed: long
// enough that it reads the reply rather than a reset.
constexpr auto kDrainTime = 1s;

// Beast refuses most such heads itself, this program the rest; the client
// hears the same either way.
constexpr std::string_view kAmbiguousFraming = "bad request: the body's length is ambiguous";

std::string_view trimmed(std::string_view text) {
  const auto start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    return {};
  }
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// The comma-separated items of every value of a header, in order, blank
// items included.
std::vector<std::string> listItems(const HeaderList& headers, std::string_view name) {
  std::vector<std::string> items;
  for (const auto& [key, value] : headers) {
    if (!base::equalsIgnoreCase(key, name)) {
      continue;
    }
    std::string_view rest = value;
    while (true) {
      const auto comma = rest.find(',');
      items.emplace_back(trimmed(rest.substr(0, comma)));
      if (comma == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(comma + 1);
    }
  }
  return items;
}

bool isDecimal(std::string_view text) {
  return !text.empty() && text.size() <= 19 &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool ambiguousFraming(const RequestHead& head) {
  const std::vector<std::string> codings = listItems(head.headers, "Transfer-Encoding");
  const std::vector<std::string> lengths = listItems(head.headers, "Content-Length");
  const bool coded = std::any_of(head.headers.begin(), head.headers.end(), [](const auto& h) {
    return base::equalsIgnoreCase(h.first, "Transfer-Encoding");
  });
  if (coded && !lengths.empty()) {
    return true;
  }
  if (coded) {
    // kbsink reads no coding but chunked, and chunked once: anything else
    // leaves the end of the body to be guessed.
    const bool chunkedOnly = codings.size() == 1 && base::equalsIgnoreCase(codings[0], "chunked");
    if (!chunkedOnly || head.version < 11) {
      return true;
    }
  }
  return std::any_of(lengths.begin(), lengths.end(), [&](const std::string& length) {
    return !isDecimal(length) || length != lengths.front();
  });
}

Request requestFrom(RequestHead head) {
  Request req;
  req.method = std::move(head.method);
  req.headers = std::move(head.headers);
  std::string_view target = head.target;
  for (const std::string_view scheme : {"http://", "https://"}) {
    const bool absolute = target.size() > scheme.size() &&
                          base::equalsIgnoreCase(target.substr(0, scheme.size()), scheme);
    if (!absolute) {
      continue;
    }
    const std::string_view rest = target.substr(scheme.size());
    const auto pathStart = std::min(rest.find('/'), rest.find('?'));
    const std::string authority(rest.substr(0, pathStart));
    std::erase_if(req.headers,
                  [](const auto& h) { return base::equalsIgnoreCase(h.first, "Host"); });
    req.headers.emplace_back("Host", authority);
    req.target = pathStart == std::string_view::npos ? "/" : std::string(rest.substr(pathStart));
    if (req.target.starts_with('?')) {
      req.target.insert(0, "/");
    }
    break;
  }
  if (req.target.empty()) {
    req.target = std::move(head.target);
  }
  const auto question = req.target.find('?');
  req.path = decodeRequestText(std::string_view(req.target).substr(0, question), false);
  if (question != std::string::npos) {
    req.params = parseQuery(std::string_view(req.target).substr(question + 1));
  }
  return req;
}

std::string errorBody(std::string_view reason) {
  return nlohmann::json{{"error", reason}}.dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

namespace {

using Parser = http::request_parser<http::string_body>;

// The head as Beast parsed it, in the form the checks and routes read.
RequestHead headOf(const Parser& parser) {
  const auto& message = parser.get();
  RequestHead head;
  head.method = std::string(message.method_string());
  head.target = std::string(message.target());
  head.version = static_cast<int>(message.version());
  for (const auto& field : message) {
    head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return head;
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

void setError(Response& res, int status, std::string_view reason) {
  res.status = status;
  res.setContent(errorBody(reason), "application/json");
}

// The time a reply is made, as its Date header gives it (RFC 9110,
// section 5.6.7): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday,
                     kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

template <class Stream>
bool writeReply(Stream& stream, const Request& req, Response& res, bool close) {
  http::response<http::string_body> reply;
  reply.result(static_cast<unsigned>(res.status));
  reply.version(11);
  reply.set(http::field::date, httpDate());
  for (const auto& [name, value] : res.headers) {
    if (!base::equalsIgnoreCase(name, "Connection") &&
        !base::equalsIgnoreCase(name, "Content-Length")) {
      reply.insert(name, value);
    }
  }
  if (close) {
    reply.set(http::field::connection, "close");
  }
  const bool noBody =
      res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  if (!noBody) {
    reply.content_length(res.body.size());
  }
  if (req.method != "HEAD" && !noBody) {
    reply.body() = std::move(res.body);
  }
  beast::error_code ec;
  http::serializer<false, http::string_body> serializer(reply);
  http::write(stream, serializer, ec);
  return !ec;
}

// Beast's own refusals of a head whose body length is unclear.
bool isFramingError(const beast::error_code& ec) {
#if BOOST_VERSION >= 108300
  // Debian 13's Beast tells differing lengths from malformed ones.
  if (ec == http::error::multiple_content_length) {
    return true;
  }
#endif
  return ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding;
}

bool isParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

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
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return threads_ == 0; });
}

base::Result<int> ConnectionServer::bind(const std::string& host, int port) {
  const std::string where = fmt::format("{}:{}", base::urlHost(host), port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
      rc != 0) {
    return base::failf("cannot listen on {}: {}", where, gai_strerror(rc));
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  int error = 0;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    base::UniqueFd fd(
        socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol));
    if (fd.get() < 0) {
      error = errno;
      continue;
    }
    // SO_REUSEPORT stays off: a second sink on the same port must fail
    // rather than take half the requests.
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(fd.get(), at->ai_addr, at->ai_addrlen) == 0 && listen(fd.get(), SOMAXCONN) == 0) {
      listen_ = std::move(fd);
      break;
    }
    error = errno;
  }
  if (listen_.get() < 0) {
    return std::unexpected(base::systemError("cannot listen on " + where, error));
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

bool ConnectionServer::serve() {
  if (listen_.get() < 0 || stopFd_.get() < 0) {
    return false;
  }
  running_ = true;
  accept();
  listen_.reset();
  {
    // Every connection's thread sees the stop at its next wait; a handler
    // still running finishes first.
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return threads_ == 0; });
  }
  running_ = false;
  return true;
}

void ConnectionServer::accept() {
  pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
  while (!stopping_) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      return;
    }
    if (fds[1].revents != 0) {
      return;
    }
    while (!stopping_) {
      base::UniqueFd socket(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (socket.get() < 0) {
        break;
      }
      const int on = 1;
      setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      bool overLimit = false;
      {
        std::lock_guard lock(mutex_);
        overLimit = serving_ >= maxConnections_;
        serving_ += overLimit ? 0 : 1;
        ++threads_;
      }
      startThread(std::move(socket), overLimit);
    }
  }
}

void ConnectionServer::startThread(base::UniqueFd socket, bool overLimit) {
  const auto ended = [this, overLimit] {
    std::lock_guard lock(mutex_);
    serving_ -= overLimit ? 0 : 1;
    --threads_;
    ended_.notify_all();
  };
  // Detached: the thread's last step is to say it ended, under the lock,
  // and serve() returns only once every thread has.
  try {
    std::thread([this, socket = std::move(socket), overLimit, ended]() mutable {
      {
        DeadlineStream stream(std::move(socket), stopFd_.get(), limits_);
        if (overLimit) {
          refuse(stream);
        } else {
          converse(stream);
        }
      }
      ended();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the connection closes with the lambda that held
    // it, unanswered, as a full backlog would leave it.
    ended();
  }
}

void ConnectionServer::refuse(DeadlineStream& stream) {
  Request req;
  Response res;
  setError(res, 503, "too many connections");
  if (writeReply(stream, req, res, true)) {
    stream.lingerAndClose(kDrainTime);
  }
}

void ConnectionServer::converse(DeadlineStream& stream) {
  beast::flat_buffer buffer;
  stream.awaitRequest(Clock::now() + limits_.readTimeout);
  // Room for the largest head the limits allow and what a client adds to
  // it; a longer head is refused by the parser itself.
  const std::size_t headRoom = 2 * limits_.maxHeadBytes + 16 * 1024;
  while (!stopping_) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(headRoom, std::numeric_limits<std::uint32_t>::max())));
    // Declared sizes are judged with the head; a chunked body is cut off
    // at the route's own limit below.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (buffer.size() > 0) {
      stream.startRequest();
    }
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    Request req;
    Response res;
    if (ec) {
      if (!isParseError(ec)) {
        return;  // the client left, fell silent before its head was whole, or kbsink stops
      }
      req = requestFrom(headOf(parser));
      if (ec == http::error::header_limit) {
        setError(res, 431, "request header fields too large");
      } else if (isFramingError(ec)) {
        setError(res, 400, kAmbiguousFraming);
      } else {
        setError(res, 400, "bad request");
      }
      if (!req.method.empty()) {
        logger_(req, res);
      }
      if (writeReply(stream, req, res, true)) {
        stream.lingerAndClose(kDrainTime);
      }
      return;
    }
    RequestHead head = headOf(parser);
    const bool ambiguity = ambiguousFraming(head);
    req = requestFrom(std::move(head));
    const bool hasBody = !parser.is_done();
    BodyPlan plan;
    bool answered = true;
    if (ambiguity) {
      // The next request would start where one reader ends this one and
      // another does not: nothing more is read from this connection.
      setError(res, 400, kAmbiguousFraming);
    } else if (req.headers.size() > limits_.maxHeaderCount ||
               headSize(req) > limits_.maxHeadBytes) {
      setError(res, 431, "request header fields too large");
      res.setHeader("Connection", "close");
    } else {
      answered = head_(req, res, plan);
    }
    bool bodyRead = !hasBody;
    if (!answered && hasBody && plan.read) {
      if (parser.content_length() && *parser.content_length() > plan.limit) {
        setError(res, 413, "request too large");
        answered = true;
      } else {
        if (base::equalsIgnoreCase(req.header("Expect"), "100-continue")) {
          http::response<http::empty_body> proceed(http::status::continue_, 11);
          http::write(stream, proceed, ec);
          if (ec) {
            return;
          }
        }
        parser.body_limit(plan.limit);
        if (!parser.content_length()) {
          parser.get().body().reserve(plan.reserve);
        }
        http::read(stream, buffer, parser, ec);
        if (ec == http::error::body_limit) {
          setError(res, 413, "request too large");
          answered = true;
        } else if (ec == beast::error::timeout) {
          setError(res, 408, "request timeout");
          answered = true;
        } else if (ec == boost::asio::error::operation_aborted) {
          setError(res, 503, "shutting down");
          answered = true;
        } else if (ec) {
          return;
        } else {
          bodyRead = true;
          req.body = std::move(parser.get().body());
        }
      }
    }
    if (!answered) {
      handler_(req, res, plan);
    }
    plan.admission.reset();
    // Unread, the rest of a body would be taken for the next request.
    const bool close = ambiguity || !bodyRead || !parser.keep_alive() ||
                       base::equalsIgnoreCase(res.header("Connection"), "close") || stopping_;
    maybeCompress(req, res);
    logger_(req, res);
    if (!writeReply(stream, req, res, close)) {
      return;
    }
    if (close) {
      if (!stopping_) {
        stream.lingerAndClose(kDrainTime);
      }
      return;
    }
    stream.awaitRequest(Clock::now() + limits_.keepAliveTimeout);
  }
}

void ConnectionServer::stop() {
  stopping_ = true;
  if (stopFd_.get() >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stopFd_.get(), &one, sizeof(one));
  }
}

}  // namespace kbpush::kbsink
