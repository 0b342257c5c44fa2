#include "sink_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/quoting.h"
#include "byte_budget.h"
#include "connection_server.h"
#include "document_json.h"
#include "request_guard.h"
#include "web_pages.h"

namespace kbpush::kbsink {
namespace {

using nlohmann::json;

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
  reply(res, status, errorBody(reason));
}

// Why a body could not be read, as the reply to give. Nobody may be left
// to read it, but the log line says what happened.
void replyUnreadBody(httplib::Response& res, bool tooLarge) {
  const RequestState* state = RequestState::current();
  const auto end =
      state == nullptr || state->stream == nullptr ? ClientStream::End::none : state->stream->end();
  if (tooLarge) {
    replyError(res, 413, "request too large");
  } else if (end == ClientStream::End::timedOut) {
    replyError(res, 408, "request timeout");
  } else if (end == ClientStream::End::stopping) {
    replyError(res, 503, "shutting down");
  } else if (res.status == 415) {
    replyError(res, 415, "unsupported content encoding");
  } else {
    replyError(res, 400, "incomplete body");
  }
}

// Room a body needs while it is received: its declared length, or the most
// any body may take when the length is not known beforehand (chunked, or
// compressed, which httplib inflates as it reads).
std::size_t roomFor(const httplib::Request& req, std::size_t maxBody) {
  const bool declared = req.has_header("Content-Length") && !req.has_header("Transfer-Encoding") &&
                        !req.has_header("Content-Encoding");
  return declared ? req.get_header_value<std::uint64_t>("Content-Length") : maxBody;
}

nlohmann::ordered_json summaryJson(const DocumentSummary& d) {
  return {{"subunitId", d.subunitId}, {"sourceUri", d.sourceUri},           {"title", d.title},
          {"mediaType", d.mediaType}, {"lastUpdateTime", d.lastUpdateTime}, {"size", d.size}};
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

base::Result<std::size_t> parseByteSize(std::string_view text) {
  const auto digitsEnd = text.find_first_not_of("0123456789");
  const std::string_view digits = text.substr(0, digitsEnd);
  std::string_view unit = digitsEnd == std::string_view::npos ? "" : text.substr(digitsEnd);
  if (digits.empty() || digits.size() > 19) {
    return base::failf("invalid size: \"{}\"", text);
  }
  int shift = 0;
  if (!unit.empty()) {
    const char prefix = static_cast<char>(unit[0] | 0x20);
    shift = prefix == 'k' ? 10 : prefix == 'm' ? 20 : prefix == 'g' ? 30 : -1;
    unit.remove_prefix(1);
    if (shift < 0 || !(unit.empty() || unit == "B" || unit == "iB")) {
      return base::failf("invalid size: \"{}\"", text);
    }
  }
  const std::uint64_t count = std::stoull(std::string(digits));
  if (count > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
    return base::failf("invalid size: \"{}\"", text);
  }
  return static_cast<std::size_t>(count << shift);
}

SinkServer::SinkServer(DocumentStore& store, SinkOptions options)
    : store_(store),
      options_(std::move(options)),
      budget_(std::make_unique<ByteBudget>(
          std::max(options_.limits.maxBody, options_.limits.maxBodiesInFlight == 0
                                                ? 2 * options_.limits.maxBody
                                                : options_.limits.maxBodiesInFlight))),
      server_(std::make_unique<ConnectionServer>(options_.limits.stream,
                                                 options_.limits.maxConnections)),
      pages_(std::make_unique<WebPages>(store_, options_.token)) {
  installRoutes();
}

SinkServer::~SinkServer() = default;

void SinkServer::installRoutes() {
  const auto route = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res);
  };
  // Every route that may carry a body takes it through a reader, so nothing
  // is read before a handler decides to; only the document route does.
  const auto routeWithBody = [this](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
    if (req.method == "POST" && req.path == "/api/v2/documents") {
      postDocument(req, res, reader);
    } else if (req.method == "POST" && req.path == "/login") {
      pages_->serve(req, res, &reader);
    } else {
      handle(req, res);
    }
  };
  server_->Get(".*", route);
  server_->Options(".*", route);
  server_->Post(".*", routeWithBody);
  server_->Put(".*", routeWithBody);
  server_->Patch(".*", routeWithBody);
  server_->Delete(".*", routeWithBody);

  // A backstop: no handler here has httplib read a body for it.
  server_->set_payload_max_length(options_.limits.maxBody);
  // httplib also sets SO_REUSEPORT, which would let a second sink share the
  // port and take half the requests; a busy port must fail instead.
  server_->set_socket_options([](int sock) {
    const int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  });
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return refuseEarly(req, res) ? httplib::Server::HandlerResponse::Handled
                                 : httplib::Server::HandlerResponse::Unhandled;
  });
  // A client that asks before sending its body hears a refusal instead of
  // "100 Continue", and never sends it.
  server_->set_expect_100_continue_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        if (!refuseEarly(req, res)) {
          return 100;
        }
        // httplib writes this reply without the length it gives others.
        res.set_header("Content-Length", std::to_string(res.body.size()));
        return res.status;
      });
  // Replies that httplib makes itself (unparsable requests) get a JSON body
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
  server_->setLogger([this](const httplib::Request& req, const httplib::Response& res) {
    if (!options_.log) {
      return;
    }
    std::string line = fmt::format("{} {} {}", req.method, printable(req.path), res.status);
    if (const RequestState* state = RequestState::current();
        state != nullptr && !state->logNote.empty()) {
      line += ' ';
      line += state->logNote;
    }
    std::lock_guard lock(logMutex_);
    options_.log(line);
  });
}

bool SinkServer::authorized(const httplib::Request& req) const {
  if (options_.token.empty()) {
    return true;
  }
  return req.get_header_value_count("Authorization") == 1 &&
         constantTimeEquals(req.get_header_value("Authorization"), "Bearer " + options_.token);
}

// A browser names in Host the name it looked up. A page of another site
// whose name it points at 127.0.0.1 (DNS rebinding) is refused here, on
// every route: kbpush and curl name the loopback address they connect to.
// A request without Host comes from no browser.
bool SinkServer::refuseEarly(const httplib::Request& req, httplib::Response& res) {
  const bool page = WebPages::isPagePath(req.path);
  if (req.has_header("Host") && (req.get_header_value_count("Host") != 1 ||
                                 !isLoopbackHostHeader(req.get_header_value("Host")))) {
    if (page) {
      pages_->refuseHost(res);
    } else {
      replyError(res, 421, "misdirected request: use a loopback address as the host");
    }
    return true;
  }
  // A page of another site may send a plain POST to a loopback address
  // without asking first, and with no token set kbsink would store it. The
  // browser names that site in Origin; kbpush and curl send none.
  if (!page && req.has_header("Origin") && !isLoopbackOrigin(req.get_header_value("Origin"))) {
    replyError(res, 403, "forbidden: request sent from a page of another site");
    return true;
  }
  // The pages ask for the token themselves, with a form.
  if (!page && !authorized(req)) {
    replyError(res, 401, "unauthorized");
    return true;
  }
  RequestState* state = RequestState::current();
  if (state == nullptr || !state->hasBody) {
    return false;
  }
  const std::size_t maxBody = options_.limits.maxBody;
  if (req.get_header_value<std::uint64_t>("Content-Length") > maxBody) {
    replyError(res, 413, "request too large");
    return true;
  }
  // Only the document route reads a body, so only it needs room for one.
  if (req.method != "POST" || req.path != "/api/v2/documents" || state->admission) {
    return false;
  }
  auto ticket = budget_->acquire(roomFor(req, maxBody), options_.limits.admissionWait);
  if (!ticket) {
    res.set_header("Retry-After", "1");
    replyError(res, 503, "too many uploads at once");
    return true;
  }
  state->admission.emplace(std::move(*ticket));
  return false;
}

// The token was checked before routing (refuseEarly); the pages check it
// themselves.
void SinkServer::handle(const httplib::Request& req, httplib::Response& res) {
  const bool get = req.method == "GET" || req.method == "HEAD";
  const std::string& path = req.path;
  if (WebPages::isPagePath(path)) {
    pages_->serve(req, res, nullptr);
  } else if (path == "/api/v2/documents") {
    if (get) {
      listDocuments(req, res);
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

// The body is read into one buffer of its declared size, the document is
// parsed and decoded inside that buffer, and the store reads the content from
// there: a document is held in memory once, plus the store's own copy when
// the store is in memory.
void SinkServer::postDocument(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
  RequestState* state = RequestState::current();
  // The room taken for the body is given back as soon as the body is gone,
  // before the reply goes out, so a client that sends its next upload on
  // hearing this reply finds the room free.
  struct GiveBackRoom {
    RequestState* state;
    ~GiveBackRoom() {
      if (state != nullptr) {
        state->admission.reset();
      }
    }
  } giveBack{state};
  std::string body;
  if (state != nullptr && state->hasBody) {
    const std::size_t maxBody = options_.limits.maxBody;
    // Without a declared length this reserves the most a body may take;
    // untouched pages of it cost address space, not memory, and the buffer
    // never has to be copied while it grows.
    body.reserve(std::min(roomFor(req, maxBody), maxBody));
    bool tooLarge = false;
    const bool read = reader([&](const char* data, size_t size) {
      if (size > maxBody - body.size()) {
        tooLarge = true;
        return false;
      }
      body.append(data, size);
      return true;
    });
    if (!read) {
      replyUnreadBody(res, tooLarge);
      return;
    }
    state->bodyRead = true;
  }
  auto document = parseDocument(std::span(body.data(), body.size()));
  if (!document) {
    replyError(res, 400, document.error().message());
    return;
  }
  if (state != nullptr) {
    state->logNote = base::quote(document->sourceUri);
  }
  if (auto stored = store_.put(*document); !stored) {
    replyError(res, 500, stored.error().message());
    return;
  }
  reply(res, 201, dumpJson(json{{"sourceUri", document->sourceUri}}));
}

// ?sourceUri= answers with that one document and its content; ?subunitId=
// lists one repository; without either, everything is listed as it always was.
void SinkServer::listDocuments(const httplib::Request& req, httplib::Response& res) {
  if (req.has_param("sourceUri")) {
    getDocument(req, res);
    return;
  }
  std::vector<DocumentSummary> documents;
  if (req.has_param("subunitId")) {
    auto listing = store_.documents({.subunitId = req.get_param_value("subunitId")});
    if (!listing) {
      replyError(res, 500, listing.error().message());
      return;
    }
    documents = std::move(listing->documents);
  } else {
    auto all = store_.list();
    if (!all) {
      replyError(res, 500, all.error().message());
      return;
    }
    documents = std::move(*all);
  }
  auto list = nlohmann::ordered_json::array();
  for (const auto& d : documents) {
    list.push_back(summaryJson(d));
  }
  reply(res, 200, dumpJson(list));
}

// Source URIs are unique only within a subunit: without ?subunitId= one
// held by several subunits is ambiguous rather than any one of them.
void SinkServer::getDocument(const httplib::Request& req, httplib::Response& res) {
  const std::string sourceUri = req.get_param_value("sourceUri");
  std::string subunitId = req.get_param_value("subunitId");
  if (!req.has_param("subunitId")) {
    auto subunits = store_.subunitsWith(sourceUri, 2);
    if (!subunits) {
      replyError(res, 500, subunits.error().message());
      return;
    }
    if (subunits->size() > 1) {
      replyError(res, 409, "several subunits hold this sourceUri: name one with subunitId");
      return;
    }
    subunitId = subunits->empty() ? "" : subunits->front();
  }
  auto found = store_.document(subunitId, sourceUri, std::numeric_limits<std::int64_t>::max());
  if (!found) {
    replyError(res, 500, found.error().message());
    return;
  }
  if (!*found) {
    replyError(res, 404, "not found");
    return;
  }
  // The content goes into the body as base64 directly, without a JSON value
  // of it; a document may be hundreds of megabytes.
  std::string body = dumpJson(summaryJson((*found)->summary));
  body.pop_back();
  body += R"(,"content":")";
  base::appendBase64(body, (*found)->content);
  body += "\"}";
  res.status = 200;
  res.body = std::move(body);
  res.set_header("Content-Type", "application/json");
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
  server_->widenBacklog();
  pages_->setPort(port_);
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
  server_->wakeAll();
  budget_->close();
  // httplib ignores a stop that comes before its accept loop has started.
  while (serving_ && !server_->is_running()) {
    std::this_thread::yield();
  }
  server_->stop();
}

}  // namespace kbpush::kbsink
