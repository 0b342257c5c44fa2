#include "kbsink/sink_server.h"

#include <algorithm>
#include <limits>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/quoting.h"
#include "base/url.h"
#include "kbsink/byte_budget.h"
#include "kbsink/connection_server.h"
#include "kbsink/document_json.h"
#include "kbsink/request_guard.h"
#include "kbsink/web_pages.h"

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

void reply(Response& res, int status, std::string body) {
  res.status = status;
  res.setContent(std::move(body), "application/json");
}

void replyError(Response& res, int status, std::string_view reason) {
  reply(res, status, errorBody(reason));
}

// The declared length of a body; nullopt when there is none or it is not
// a number (a chunked body declares none).
std::optional<std::uint64_t> declaredLength(const Request& req) {
  if (req.hasHeader("Transfer-Encoding") || req.headerCount("Content-Length") != 1) {
    return std::nullopt;
  }
  const std::string text = req.header("Content-Length");
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  return std::stoull(text);
}

// Room a body needs while it is received: its declared length, or the most
// any body may take when the length is not known beforehand.
std::size_t roomFor(const Request& req, std::size_t maxBody) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(declaredLength(req).value_or(maxBody), maxBody));
}

// A body's coding other than identity: kbpush sends none, and kbsink
// stores bytes exactly as they were sent.
bool codedBody(const Request& req) {
  const std::string coding = req.header("Content-Encoding");
  return !coding.empty() && coding != "identity";
}

nlohmann::ordered_json summaryJson(const DocumentSummary& d) {
  return {{"subunitId", d.subunitId}, {"sourceUri", d.sourceUri},           {"title", d.title},
          {"mediaType", d.mediaType}, {"lastUpdateTime", d.lastUpdateTime}, {"size", d.size}};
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
  if (!base::isLoopbackHost(address.host)) {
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
      server_(std::make_unique<ConnectionServer>(
          options_.limits.stream, options_.limits.maxConnections,
          [this](const Request& req, Response& res, BodyPlan& plan) {
            return judgeHead(req, res, plan);
          },
          [this](Request& req, Response& res, BodyPlan& plan) { handle(req, res, plan); },
          [this](const Request& req, const Response& res) { log(req, res); })),
      pages_(std::make_unique<WebPages>(store_, options_.token)) {}

SinkServer::~SinkServer() = default;

void SinkServer::log(const Request& req, const Response& res) {
  if (!options_.log) {
    return;
  }
  std::string line = fmt::format("{} {} {}", req.method, printable(req.path), res.status);
  if (!res.logNote.empty()) {
    line += ' ';
    line += res.logNote;
  }
  std::lock_guard lock(logMutex_);
  options_.log(line);
}

bool SinkServer::authorized(const Request& req) const {
  if (options_.token.empty()) {
    return true;
  }
  return req.headerCount("Authorization") == 1 &&
         constantTimeEquals(req.header("Authorization"), "Bearer " + options_.token);
}

// A browser names in Host the name it looked up. A page of another site
// whose name it points at 127.0.0.1 (DNS rebinding) is refused here, on
// every route: kbpush and curl name the loopback address they connect to.
// A request without Host comes from no browser.
bool SinkServer::judgeHead(const Request& req, Response& res, BodyPlan& plan) {
  const bool page = WebPages::isPagePath(req.path);
  if (req.hasHeader("Host") &&
      (req.headerCount("Host") != 1 || !isLoopbackHostHeader(req.header("Host")))) {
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
  if (!page && req.hasHeader("Origin") && !isLoopbackOrigin(req.header("Origin"))) {
    replyError(res, 403, "forbidden: request sent from a page of another site");
    return true;
  }
  // The pages ask for the token themselves, with a form.
  if (!page && !authorized(req)) {
    replyError(res, 401, "unauthorized");
    return true;
  }
  const std::size_t maxBody = options_.limits.maxBody;
  if (declaredLength(req).value_or(0) > maxBody) {
    replyError(res, 413, "request too large");
    return true;
  }
  if (req.method == "POST" && (req.path == "/login" || req.path == "/logout")) {
    return pages_->judgeLoginHead(req, res, plan);
  }
  // Only the document route reads a body, so only it needs room for one.
  if (req.method != "POST" || req.path != "/api/v2/documents") {
    return false;
  }
  if (codedBody(req)) {
    replyError(res, 415, "unsupported content encoding");
    return true;
  }
  auto ticket = budget_->acquire(roomFor(req, maxBody), options_.limits.admissionWait);
  if (!ticket) {
    res.setHeader("Retry-After", "1");
    replyError(res, 503, "too many uploads at once");
    return true;
  }
  plan.read = true;
  plan.limit = maxBody;
  // Without a declared length this reserves the most a body may take;
  // untouched pages of it cost address space, not memory, and the buffer
  // never has to be copied while it grows.
  plan.reserve = roomFor(req, maxBody);
  plan.admission.emplace(std::move(*ticket));
  return false;
}

// The token was checked before routing (refuseEarly); the pages check it
// themselves.
void SinkServer::handle(Request& req, Response& res, BodyPlan& plan) {
  const bool get = req.method == "GET" || req.method == "HEAD";
  const std::string& path = req.path;
  if (WebPages::isPagePath(path)) {
    pages_->serve(req, res);
  } else if (path == "/api/v2/documents") {
    if (req.method == "POST") {
      postDocument(req, res, plan);
    } else if (get) {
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
void SinkServer::postDocument(Request& req, Response& res, BodyPlan& plan) {
  // The room taken for the body is given back as soon as the body is gone,
  // before the reply goes out, so a client that sends its next upload on
  // hearing this reply finds the room free.
  struct GiveBackRoom {
    BodyPlan& plan;
    ~GiveBackRoom() { plan.admission.reset(); }
  } giveBack{plan};
  std::string body = std::move(req.body);
  auto document = parseDocument(std::span(body.data(), body.size()));
  if (!document) {
    replyError(res, 400, document.error().message());
    return;
  }
  res.logNote = base::quote(document->sourceUri);
  if (auto stored = store_.put(*document); !stored) {
    replyError(res, 500, stored.error().message());
    return;
  }
  reply(res, 201, dumpJson(json{{"sourceUri", document->sourceUri}}));
}

// ?sourceUri= answers with that one document and its content; ?subunitId=
// lists one repository; without either, everything is listed as it always was.
void SinkServer::listDocuments(const Request& req, Response& res) {
  if (req.hasParam("sourceUri")) {
    getDocument(req, res);
    return;
  }
  std::vector<DocumentSummary> documents;
  if (req.hasParam("subunitId")) {
    auto listing = store_.documents({.subunitId = req.param("subunitId")});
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
void SinkServer::getDocument(const Request& req, Response& res) {
  const std::string sourceUri = req.param("sourceUri");
  std::string subunitId = req.param("subunitId");
  if (!req.hasParam("subunitId")) {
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
  reply(res, 200, std::move(body));
}

void SinkServer::deleteAll(Response& res) {
  if (auto cleared = store_.clear(); !cleared) {
    replyError(res, 500, cleared.error().message());
    return;
  }
  res.status = 204;
}

void SinkServer::methodNotAllowed(Response& res, const char* allow) {
  res.setHeader("Allow", allow);
  replyError(res, 405, "method not allowed");
}

base::Status SinkServer::bind() {
  auto port = server_->bind(options_.listen.host, options_.listen.port);
  if (!port) {
    return std::unexpected(port.error());
  }
  port_ = *port;
  pages_->setPort(port_);
  return {};
}

std::string SinkServer::baseURL() const {
  return fmt::format("http://{}:{}", base::urlHost(options_.listen.host), port_);
}

bool SinkServer::serve() {
  return server_->serve();
}

bool SinkServer::isRunning() const {
  return server_->isRunning();
}

void SinkServer::stop() {
  budget_->close();
  server_->stop();
}

}  // namespace kbpush::kbsink
