#include "sink_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace kbpush::kbsink {
namespace {

using nlohmann::json;

// Documents can be large; anything beyond this is refused before parsing.
constexpr size_t kMaxRequestBytes = size_t{1} << 30;

constexpr std::array<const char*, 6> kDocumentKeys = {"subunitId", "sourceUri",      "title",
                                                      "mediaType", "lastUpdateTime", "content"};

bool isLoopbackHost(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) {
    return true;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

base::Result<int> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return base::failf("invalid port: \"{}\"", text);
  }
  const int port = std::stoi(std::string(text));
  if (port > 65535) {
    return base::failf("invalid port: \"{}\"", text);
  }
  return port;
}

// The bearer check compares every byte whatever the first mismatch, so the
// time taken says nothing about how much of a guess was right.
bool constantTimeEquals(std::string_view given, std::string_view expected) {
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    const char g = i < given.size() ? given[i] : '\0';
    diff |= static_cast<unsigned char>(g ^ expected[i]);
  }
  return diff == 0;
}

// Request paths are percent-decoded; keep control bytes out of the log.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '?';
    }
  }
  return out;
}

std::string dumpJson(const auto& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void reply(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

void replyError(httplib::Response& res, int status, std::string_view reason) {
  reply(res, status, dumpJson(json{{"error", reason}}));
}

// The document as kbpush sends it: an object of exactly six string members,
// the content in standard base64. The error is the short reason for a 400.
base::Result<Document> parseDocument(const std::string& body) {
  // The parsed object keeps only the last of repeated keys, so repeats are
  // caught while parsing.
  std::set<std::string> seen;
  std::string repeated;
  const json::parser_callback_t noteKeys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second && repeated.empty()) {
        repeated = key;
      }
    }
    return true;
  };
  const json object = json::parse(body, noteKeys, /*allow_exceptions=*/false);
  if (object.is_discarded()) {
    return base::fail("body is not valid JSON");
  }
  if (!object.is_object()) {
    return base::fail("body is not a JSON object");
  }
  for (const char* key : kDocumentKeys) {
    const auto it = object.find(key);
    if (it == object.end()) {
      return base::failf("missing key: {}", key);
    }
    if (!it->is_string()) {
      return base::failf("key {} must be a string", key);
    }
  }
  for (const auto& [key, value] : object.items()) {
    if (std::find(kDocumentKeys.begin(), kDocumentKeys.end(), key) == kDocumentKeys.end()) {
      return base::failf("unexpected key: {}", key);
    }
  }
  if (!repeated.empty()) {
    return base::failf("repeated key: {}", repeated);
  }
  auto content = base::base64Decode(object["content"].get_ref<const std::string&>());
  if (!content) {
    return base::fail("content is not valid base64");
  }
  const auto text = [&](const char* key) { return object[key].get<std::string>(); };
  return Document{text("subunitId"), text("sourceUri"),      text("title"),
                  text("mediaType"), text("lastUpdateTime"), std::move(*content)};
}

std::string urlHost(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

}  // namespace

base::Result<ListenAddress> parseListenAddress(std::string_view text) {
  ListenAddress address;
  std::string_view portText = text;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") {
      return base::failf("expected [HOST]:PORT, got \"{}\"", text);
    }
    address.host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    address.host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
  }
  if (!isLoopbackHost(address.host)) {
    return base::failf("\"{}\" is not a loopback address (use 127.x.x.x, localhost or ::1)",
                       address.host);
  }
  auto port = parsePort(portText);
  if (!port) {
    return std::unexpected(port.error());
  }
  address.port = *port;
  return address;
}

SinkServer::SinkServer(DocumentStore& store, SinkOptions options)
    : store_(store), options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  installRoutes();
}

SinkServer::~SinkServer() = default;

void SinkServer::installRoutes() {
  const auto route = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res);
  };
  server_->Get(".*", route);
  server_->Post(".*", route);
  server_->Put(".*", route);
  server_->Patch(".*", route);
  server_->Delete(".*", route);
  server_->Options(".*", route);

  server_->set_payload_max_length(kMaxRequestBytes);
  // httplib also sets SO_REUSEPORT, which would let a second sink share the
  // port and take half the requests; a busy port must fail instead.
  server_->set_socket_options([](int sock) {
    const int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Replies go out as headers and body in two writes; without this the body
    // waits for the client's delayed ACK (~40 ms a request on a kept-alive
    // connection). Accepted sockets inherit it from the listening one.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  });
  // Replies that httplib makes itself (too large, unparsable) get a JSON body
  // like ours; replies with a body of their own pass unchanged.
  server_->set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        replyError(res, res.status,
                   res.status == 413   ? "request too large"
                   : res.status == 404 ? "not found"
                                       : "bad request");
        return httplib::Server::HandlerResponse::Handled;
      }));
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        replyError(res, 500, "internal error");
      });
  server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (options_.log) {
      const std::string line = fmt::format("{} {} {}", req.method, printable(req.path), res.status);
      std::lock_guard lock(logMutex_);
      options_.log(line);
    }
  });
}

bool SinkServer::authorized(const httplib::Request& req) const {
  if (options_.token.empty()) {
    return true;
  }
  return req.get_header_value_count("Authorization") == 1 &&
         constantTimeEquals(req.get_header_value("Authorization"), "Bearer " + options_.token);
}

void SinkServer::handle(const httplib::Request& req, httplib::Response& res) {
  if (!authorized(req)) {
    replyError(res, 401, "unauthorized");
    return;
  }
  const bool get = req.method == "GET" || req.method == "HEAD";
  const std::string& path = req.path;
  if (path == "/api/v2/documents") {
    if (req.method == "POST") {
      postDocument(req, res);
    } else if (get) {
      listDocuments(res);
    } else {
      methodNotAllowed(res, "GET, POST");
    }
  } else if (path == "/api/all-documents") {
    if (req.method == "DELETE") {
      deleteAll(res);
    } else {
      methodNotAllowed(res, "DELETE");
    }
  } else if (path == "/api/v1/accounts") {
    if (get) {
      reply(res, 200, dumpJson(json{{"docServerUrl", baseURL()}}));
    } else {
      methodNotAllowed(res, "GET");
    }
  } else {
    replyError(res, 404, "not found");
  }
}

void SinkServer::postDocument(const httplib::Request& req, httplib::Response& res) {
  auto document = parseDocument(req.body);
  if (!document) {
    replyError(res, 400, document.error().message());
    return;
  }
  if (auto stored = store_.put(*document); !stored) {
    replyError(res, 500, stored.error().message());
    return;
  }
  reply(res, 201, dumpJson(json{{"sourceUri", document->sourceUri}}));
}

void SinkServer::listDocuments(httplib::Response& res) {
  auto documents = store_.list();
  if (!documents) {
    replyError(res, 500, documents.error().message());
    return;
  }
  auto list = nlohmann::ordered_json::array();
  for (const auto& d : *documents) {
    list.push_back({{"subunitId", d.subunitId},
                    {"sourceUri", d.sourceUri},
                    {"title", d.title},
                    {"mediaType", d.mediaType},
                    {"lastUpdateTime", d.lastUpdateTime},
                    {"size", d.size}});
  }
  reply(res, 200, dumpJson(list));
}

void SinkServer::deleteAll(httplib::Response& res) {
  if (auto cleared = store_.clear(); !cleared) {
    replyError(res, 500, cleared.error().message());
    return;
  }
  res.status = 204;
}

void SinkServer::methodNotAllowed(httplib::Response& res, const char* allow) {
  res.set_header("Allow", allow);
  replyError(res, 405, "method not allowed");
}

base::Status SinkServer::bind() {
  const ListenAddress& at = options_.listen;
  errno = 0;
  if (at.port == 0) {
    port_ = server_->bind_to_any_port(at.host);
  } else if (server_->bind_to_port(at.host, at.port)) {
    port_ = at.port;
  }
  if (port_ <= 0) {
    port_ = -1;
    const std::string where = fmt::format("{}:{}", urlHost(at.host), at.port);
    if (errno != 0) {
      return base::failf("cannot listen on {}: {}", where, std::strerror(errno));
    }
    return base::failf("cannot listen on {}", where);
  }
  return {};
}

std::string SinkServer::baseURL() const {
  return fmt::format("http://{}:{}", urlHost(options_.listen.host), port_);
}

bool SinkServer::serve() {
  serving_ = true;
  // A stop() that came before this point found nothing running to stop.
  if (stopRequested_) {
    serving_ = false;
    return true;
  }
  const bool ended = server_->listen_after_bind();
  serving_ = false;
  return ended || stopRequested_;
}

bool SinkServer::isRunning() const {
  return server_->is_running();
}

void SinkServer::stop() {
  stopRequested_ = true;
  // httplib ignores a stop that comes before its accept loop has started.
  while (serving_ && !server_->is_running()) {
    std::this_thread::yield();
  }
  server_->stop();
}

}  // namespace kbpush::kbsink
