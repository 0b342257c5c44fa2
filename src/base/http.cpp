// libcurl behind HttpClient. Every option is set afresh for each request on
// the one easy handle, so nothing carries over between requests except the
// open connections that libcurl keeps in the handle's cache.
#include "base/http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "base/quoting.h"
#include "base/strings.h"
#include "base/url.h"

namespace kbpush::base {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long kMaxRedirects = 10;

void initCurlOnce() {
  // curl_global_init is not thread-safe on every build; a function-local
  // static makes the first client in the process do it exactly once.
  static const CURLcode status = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)status;  // a failure shows up as curl_easy_init returning null
}

std::string_view trimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// "POST" -> "Post": the operation word that starts every transport error.
std::string operationName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 0; i < op.size(); ++i) {
    const auto c = static_cast<unsigned char>(op[i]);
    op[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op;
}

struct UrlHandleDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

struct Origin {
  std::string scheme;
  std::string host;
  long port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// One reading of a URL serves the whole request: whether it can be sent,
// the host that decides about the proxy, and the origin that decides about
// the credentials.
struct CheckedURL {
  std::optional<std::string> rejection;  // why it cannot be requested
  std::string host;
  std::optional<Origin> origin;  // none when libcurl cannot name every part of it
};

std::optional<std::string> urlPart(CURLU* parsed, CURLUPart which, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(parsed, which, &raw, flags) != CURLUE_OK || raw == nullptr) {
    return std::nullopt;
  }
  const std::unique_ptr<char, CurlStringDeleter> text(raw);
  return std::string(text.get());
}

// Scheme and host as libcurl normalises them (lower case, IDN as given),
// and the port with the scheme's default filled in, so "http://h" and
// "http://H:80/" are one origin.
std::optional<Origin> originOf(CURLU* parsed) {
  auto scheme = urlPart(parsed, CURLUPART_SCHEME, 0);
  auto host = urlPart(parsed, CURLUPART_HOST, 0);
  auto port = urlPart(parsed, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) {
    return std::nullopt;
  }
  std::ranges::transform(*scheme, scheme->begin(), [](unsigned char c) { return std::tolower(c); });
  std::ranges::transform(*host, host->begin(), [](unsigned char c) { return std::tolower(c); });
  return Origin{std::move(*scheme), std::move(*host), std::strtol(port->c_str(), nullptr, 10)};
}

// The origin of a URL that has not been read yet; none when it cannot be.
std::optional<Origin> originOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlHandleDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return originOf(parsed.get());
}

// Checked before libcurl sees the URL, so a scheme-less text is not guessed
// to be http.
CheckedURL checkURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlHandleDeleter> parsed(curl_url());
  if (!parsed) {
    return {"out of memory", "", std::nullopt};
  }
  const CURLUcode rc =
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_BAD_SCHEME && url.find("://") == std::string::npos) {
    return {R"(unsupported protocol scheme "")", "", std::nullopt};
  }
  if (rc != CURLUE_OK) {
    return {fmt::format("invalid URL: {}", curl_url_strerror(rc)), "", std::nullopt};
  }
  const std::string scheme = urlPart(parsed.get(), CURLUPART_SCHEME, 0).value_or("");
  if (!equalsIgnoreCase(scheme, "http") && !equalsIgnoreCase(scheme, "https")) {
    return {fmt::format("unsupported protocol scheme {}", quote(scheme)), "", std::nullopt};
  }
  return {std::nullopt, urlPart(parsed.get(), CURLUPART_HOST, 0).value_or(""),
          originOf(parsed.get())};
}

// What the libcurl callbacks fill during one transfer.
struct Transfer {
  CURL* easy = nullptr;
  const BodyPolicy* policy = nullptr;
  milliseconds tlsLimit{0};
  milliseconds idleLimit{0};
  // When the last byte moved either way; a peer that has gone silent
  // without closing would otherwise hold a request without a time limit
  // for ever.
  Clock::time_point lastActivity = Clock::now();
  curl_off_t sentSoFar = 0;
  bool idleTimedOut = false;
  // This reply is a redirect whose headers are all in; its body is not
  // wanted and the request goes on at its Location.
  bool redirect = false;
  std::size_t redirectBodyBytes = 0;
  Headers headers;
  long status = 0;            // from the latest status line
  bool finalHeaders = false;  // the headers of the reply that counts are all in
  Clock::time_point headersDone{};
  std::optional<BodyLimit> limit;
  std::string body;
  bool truncated = false;  // more body came than the policy keeps
  bool overLimit = false;  // ... and the policy says that fails the request
  bool outOfMemory = false;
  // When TCP was up but TLS not yet done, for the handshake limit.
  std::vector<curl_socket_t> sockets;
  std::optional<Clock::time_point> handshakeSince;
  bool handshakeTimedOut = false;
};

long statusOfLine(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) {
    return 0;
  }
  long status = 0;
  for (char c : line.substr(blank + 1, 3)) {
    if (c < '0' || c > '9') {
      return 0;
    }
    status = status * 10 + (c - '0');
  }
  return status;
}

bool isRedirectToFollow(const Transfer& transfer) {
  if (transfer.status < 300 || transfer.status > 399) {
    return false;
  }
  return std::ranges::any_of(transfer.headers,
                             [](const auto& h) { return equalsIgnoreCase(h.first, "Location"); });
}

void reserveAnnounced(Transfer& transfer);

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  transfer->lastActivity = Clock::now();
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  try {
    if (line.starts_with("HTTP/")) {
      // A new status line: a redirect hop, an interim 1xx or a proxy's
      // CONNECT reply came before. Only the final reply's headers count.
      transfer->headers.clear();
      transfer->status = statusOfLine(line);
      transfer->finalHeaders = false;
      transfer->redirect = false;
    } else if (line.empty()) {
      transfer->redirect = isRedirectToFollow(*transfer);
      transfer->finalHeaders = transfer->status >= 200 && !transfer->redirect;
      if (transfer->finalHeaders) {
        transfer->headersDone = Clock::now();
        transfer->limit = (*transfer->policy)(transfer->status);
        reserveAnnounced(*transfer);
      }
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (!transfer->headers.empty()) {
        auto& value = transfer->headers.back().second;
        value += ' ';
        value += trimBlanks(line);
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      transfer->headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trimBlanks(line.substr(colon + 1))));
    }
  } catch (const std::bad_alloc&) {
    transfer->outOfMemory = true;
    return 0;
  }
  return length;
}

// Room for the whole body at once when the server announces its size. The
// bytes kept are counted after decoding, so only a reply without a content
// coding announces them, and no claim reserves more than the policy keeps.
void reserveAnnounced(Transfer& transfer) {
  if (findHeader(transfer.headers, "Content-Encoding")) {
    return;
  }
  const auto length = findHeader(transfer.headers, "Content-Length");
  if (!length) {
    return;
  }
  std::uint64_t bytes = 0;
  const char* end = length->data() + length->size();
  const auto [stop, ec] = std::from_chars(length->data(), end, bytes);
  if (ec == std::errc() && stop == end) {
    transfer.body.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes, transfer.limit->bytes)));
  }
}

// Grows the body for `more` bytes, in powers of two and no further than
// the limit: a growth copies the body once, and with a limit that is a power
// of two the copy and its source together never hold more than the limit.
void makeRoom(std::string& body, std::size_t more, std::size_t limit) {
  const std::size_t needed = body.size() + more;
  if (needed <= body.capacity()) {
    return;
  }
  constexpr std::size_t kLargestPower = std::bit_floor(std::numeric_limits<std::size_t>::max());
  body.reserve(needed > kLargestPower ? needed : std::min(limit, std::bit_ceil(needed)));
}

// Returning less than `length` makes libcurl end the transfer; the flags
// tell send() whether that was the policy's doing.
size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  transfer->lastActivity = Clock::now();
  if (transfer->redirect) {
    // Read on a little so the connection can serve the next hop; a redirect
    // with an endless body is left behind with its connection.
    transfer->redirectBodyBytes += length;
    return transfer->redirectBodyBytes > kErrorBodyLimit ? 0 : length;
  }
  try {
    if (!transfer->limit) {
      transfer->limit = (*transfer->policy)(transfer->status);
    }
    const BodyLimit& limit = *transfer->limit;
    const size_t room = limit.bytes - std::min(limit.bytes, transfer->body.size());
    if (length > room) {
      transfer->truncated = true;
      transfer->overLimit = limit.over == BodyLimit::Over::kFail;
    }
    if (!transfer->overLimit) {
      const size_t kept = std::min(length, room);
      makeRoom(transfer->body, kept, limit.bytes);
      transfer->body.append(data, kept);
    }
  } catch (const std::bad_alloc&) {
    transfer->outOfMemory = true;
    return 0;
  }
  return transfer->truncated ? 0 : length;
}

size_t onReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* stream = static_cast<BodyStream*>(user);
  const size_t wrote = stream->read(buffer, size * count);
  return wrote == BodyStream::kAbort || wrote > size * count ? CURL_READFUNC_ABORT : wrote;
}

// libcurl has one limit for TCP and TLS together; the handshake gets its own
// here. A connection is waiting on TLS while its socket has a peer but
// nothing of the request has gone out yet.
// libcurl reports the TCP connect time only once TLS is done too, so the
// sockets it opens are watched for their peer instead.
int onSocketOptions(void* user, curl_socket_t fd, curlsocktype) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

bool anyConnected(const std::vector<curl_socket_t>& sockets) {
  return std::ranges::any_of(sockets, [](curl_socket_t fd) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
  });
}

bool handshakeOverdue(Transfer& transfer, Clock::time_point now) {
  if (transfer.tlsLimit <= milliseconds::zero()) {
    return false;
  }
  curl_off_t sending = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_PRETRANSFER_TIME_T, &sending);
  if (sending != 0 || !anyConnected(transfer.sockets)) {
    transfer.handshakeSince.reset();
    return false;
  }
  if (!transfer.handshakeSince) {
    transfer.handshakeSince = now;
  }
  transfer.handshakeTimedOut = now - *transfer.handshakeSince >= transfer.tlsLimit;
  return transfer.handshakeTimedOut;
}

// libcurl calls this about once a second even when nothing moves, which is
// what lets a silent peer be noticed at all.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
  auto* transfer = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (sent != transfer->sentSoFar) {
    transfer->sentSoFar = sent;
    transfer->lastActivity = now;
  }
  if (handshakeOverdue(*transfer, now)) {
    return 1;
  }
  if (transfer->finalHeaders && transfer->limit && transfer->limit->settle &&
      now - transfer->headersDone >= *transfer->limit->settle) {
    // Not an error: the status said what counts, and the rest of the body is
    // left behind with its connection.
    transfer->truncated = true;
    return 1;
  }
  if (transfer->idleLimit > milliseconds::zero() &&
      now - transfer->lastActivity >= transfer->idleLimit) {
    transfer->idleTimedOut = true;
    return 1;
  }
  return 0;
}

class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }

  bool add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    if (grown == nullptr) {
      return false;
    }
    list_ = grown;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

bool hasHeader(const Headers& headers, std::string_view name) {
  return std::ranges::any_of(
      headers, [&](const auto& header) { return equalsIgnoreCase(header.first, name); });
}

// A CR or LF would end the header early and let the rest of the value pass
// as headers of its own; libcurl sends what it is given.
std::optional<std::string> rejectHeaders(const Headers& headers) {
  constexpr std::string_view kBreaking("\r\n\0", 3);
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.find_first_of(kBreaking) != std::string::npos ||
        name.find_first_of(": \t") != std::string::npos) {
      return fmt::format("invalid header name {}", quote(name));
    }
    if (value.find_first_of(kBreaking) != std::string::npos) {
      // The value is never shown: it is often a token.
      return fmt::format("invalid value for header {}: it holds a CR, LF or NUL character",
                         quote(name));
    }
  }
  return std::nullopt;
}

// Headers that prove who we are. They go only to the origin the caller
// named: libcurl withholds its own Authorization on a redirect to another
// host, but not a header it did not make, and GitLab's token is one.
bool isCredentialHeader(std::string_view name) {
  return std::ranges::any_of(
      std::initializer_list<std::string_view>{"Authorization", "Proxy-Authorization", "Cookie",
                                              "PRIVATE-TOKEN", "JOB-TOKEN"},
      [&](std::string_view credential) { return equalsIgnoreCase(name, credential); });
}

enum class Credentials { kSent, kWithheld };

// The caller's headers in order, and blank entries that keep libcurl from
// adding headers nobody asked for (Accept, a form Content-Type, Expect).
bool buildHeaderList(const HttpRequest& request, Credentials credentials, HeaderList& list) {
  for (const auto& [name, value] : request.headers) {
    if (credentials == Credentials::kWithheld && isCredentialHeader(name)) {
      continue;
    }
    // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!list.add(line)) {
      return false;
    }
  }
  for (const char* name : {"Accept", "Content-Type"}) {
    if (!hasHeader(request.headers, name) && !list.add(std::string(name) + ":")) {
      return false;
    }
  }
  return list.add("Expect:");
}

// The request as one hop of it goes out: a redirect may change the URL,
// turn a POST into a GET and withhold the credentials.
struct Hop {
  std::string url;
  std::string method;
  const std::string* body = nullptr;
  BodyStream* stream = nullptr;
  Credentials credentials = Credentials::kSent;
};

// What libcurl does when it follows by itself: a POST answered with 301,
// 302 or 303 goes on as a GET without its body; every other method (a
// DELETE, say) goes on as it was.
void rewriteForRedirect(long status, Hop& hop) {
  if (hop.method == "POST" && (status == 301 || status == 302 || status == 303)) {
    hop.method = "GET";
    hop.body = nullptr;
    hop.stream = nullptr;
  }
}

// A request that carries a body or deletes has its effect where it lands,
// so only the origin the caller named may receive it.
bool actsOnArrival(const HttpRequest& request) {
  return request.body || request.bodyStream ||
         (request.method != "GET" && request.method != "HEAD");
}

std::string originText(const Origin& origin) {
  return fmt::format("{}://{}:{}", origin.scheme, origin.host, origin.port);
}

// Which of the two time limits bounds the request, for the error message.
enum class Limit { kNone, kClient, kDeadline };

struct TimeBudget {
  Limit limit = Limit::kNone;
  milliseconds remaining{0};
};

}  // namespace

std::optional<std::string> redirectRefusal(const HttpRequest& request, long status,
                                           const std::string& from, const std::string& to) {
  const std::optional<Origin> start = originOf(request.url);
  const std::optional<Origin> here = originOf(from);
  const std::optional<Origin> next = originOf(to);
  if (!next) {
    return "redirected to a location that is not a URL";
  }
  if (here && here->scheme == "https" && next->scheme == "http") {
    return fmt::format("refused a redirect from https to http ({})", originText(*next));
  }
  if (actsOnArrival(request) && (!start || next != start)) {
    return fmt::format("refused a redirect to another origin ({})", originText(*next));
  }
  if (request.method == "DELETE" && status == 303) {
    return "refused a 303 redirect, which would turn the DELETE into a GET";
  }
  return std::nullopt;
}

std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  return findHeader(headers, name);
}

struct HttpClient::Impl {
  struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };

  HttpClientOptions options;
  std::unique_ptr<CURL, EasyDeleter> easy;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // A body handed back, for the next reply to be read into.
  std::string spareBody;

  // The reason text for a failed transfer.
  std::string describe(CURLcode rc, const TimeBudget& budget, const Transfer& transfer) const {
    if (transfer.handshakeTimedOut) {
      return fmt::format("TLS handshake timed out after {} ms",
                         options.tlsHandshakeTimeout.count());
    }
    if (transfer.idleTimedOut) {
      return fmt::format("nothing arrived for {} ms", options.idleTimeout.count());
    }
    if (transfer.overLimit) {
      return fmt::format("reply body larger than {} bytes", transfer.limit->bytes);
    }
    if (transfer.outOfMemory) {
      return "out of memory while reading the response";
    }
    if (rc == CURLE_OPERATION_TIMEDOUT && budget.limit == Limit::kDeadline) {
      return "deadline passed before the reply came";
    }
    if (rc == CURLE_OPERATION_TIMEDOUT && budget.limit == Limit::kClient) {
      return fmt::format("request timed out after {} ms", options.totalTimeout.count());
    }
    std::string reason = curl_easy_strerror(rc);
    std::string_view detail(errorBuffer);
    while (!detail.empty() && detail.back() == '\n') {
      detail.remove_suffix(1);
    }
    if (!detail.empty() && detail.find(reason) == std::string_view::npos) {
      reason = fmt::format("{}: {}", reason, detail);
    } else if (!detail.empty()) {
      reason = std::string(detail);
    }
    return reason;
  }

  void setMethodAndBody(const Hop& hop) {
    CURL* h = easy.get();
    const std::string& method = hop.method;
    if (hop.stream != nullptr) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.stream->size));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &onReadBody);
      curl_easy_setopt(h, CURLOPT_READDATA, hop.stream);
      if (method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
    } else if (hop.body != nullptr) {
      // POSTFIELDS does not copy: the body outlives the transfer, and the
      // explicit size keeps NUL bytes and bodies of any length intact.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
      if (method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
    } else if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }

  void setOptions(const Hop& hop, const HeaderList& headers, const TimeBudget& budget,
                  bool loopback, Transfer& transfer) {
    CURL* h = easy.get();
    // reset clears every option but keeps the connection cache.
    curl_easy_reset(h);
    errorBuffer[0] = '\0';
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, hop by hop, because libcurl would send
    // our own credential headers (PRIVATE-TOKEN) to whatever host a reply
    // names.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // The path goes out as the caller built it, without "../" folding.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // Empty: offer every encoding libcurl can unpack, and unpack the reply.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // A connection that died without a word (a dropped NAT entry, a proxy
    // that lost the flow) is found by the probes instead of never.
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 60L);
    if (loopback) {
      // A proxy cannot reach this machine's loopback on our behalf, and a
      // test server on 127.0.0.1 must be reachable on a machine whose
      // environment names a proxy. An empty proxy overrides the proxy
      // environment variables; other hosts keep them, NO_PROXY included.
      curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
    if (options.userAgent) {
      curl_easy_setopt(h, CURLOPT_USERAGENT, options.userAgent->c_str());
    }
    if (budget.limit != Limit::kNone) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(budget.remaining.count()));
    }
    if (options.connectTimeout > milliseconds::zero()) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options.connectTimeout.count()));
    }
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    if (options.tlsHandshakeTimeout > milliseconds::zero()) {
      curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &onSocketOptions);
      curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &transfer);
    }
    setMethodAndBody(hop);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBodyData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  }

  // The URL the redirect in the transfer's reply leads to, resolved against
  // the hop's own URL.
  std::optional<std::string> redirectURL() const {
    char* target = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &target) != CURLE_OK ||
        target == nullptr) {
      return std::nullopt;
    }
    return std::string(target);
  }
};

BodyPolicy errorBodyOnly() {
  return [](long) { return BodyLimit{kErrorBodyLimit, BodyLimit::Over::kTruncate}; };
}

std::string bodyForMessage(const HttpResponse& response) {
  // A body that the connection cut short is shown as it arrived: only where
  // we stopped reading ourselves is there more that the message leaves out.
  std::string_view body = response.body;
  bool cut = response.truncated;
  if (body.size() > kErrorBodyLimit) {
    body = body.substr(0, kErrorBodyLimit);
    cut = true;
  }
  if (!cut) {
    return std::string(body);
  }
  // Drop a character the cut went through, so the message stays valid UTF-8
  // wherever the body was.
  std::size_t keep = body.size();
  for (std::size_t back = 1; back <= 3 && back <= body.size(); ++back) {
    const auto c = static_cast<unsigned char>(body[body.size() - back]);
    if ((c & 0xC0) == 0x80) {
      continue;
    }
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > back) {
      keep = body.size() - back;
    }
    break;
  }
  return fmt::format("{}... (reply body cut after {} bytes)", body.substr(0, keep), keep);
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->options = std::move(options);
  impl_->easy.reset(curl_easy_init());
}

HttpClient::~HttpClient() = default;

void HttpClient::reuseBody(std::string&& body) {
  // Enough for the replies of every day (a listing page, a small file); a
  // larger one would hold its memory for as long as the client lives.
  constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
  if (body.capacity() <= kKeptCapacity && body.capacity() > impl_->spareBody.capacity()) {
    impl_->spareBody = std::move(body);
  }
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  const auto failure = [&](std::string_view reason) {
    return failf("{} {}: {}", operationName(request.method), quote(redactURL(request.url)), reason);
  };
  const auto started = Clock::now();
  // The client's limit and the request's deadline both count from the
  // first hop, across every redirect.
  const auto budgetNow = [&]() -> std::optional<TimeBudget> {
    TimeBudget budget;
    if (impl_->options.totalTimeout > milliseconds::zero()) {
      const auto left = impl_->options.totalTimeout - (Clock::now() - started);
      if (left <= Clock::duration::zero()) {
        return std::nullopt;
      }
      budget = {Limit::kClient, std::chrono::ceil<milliseconds>(left)};
    }
    if (request.deadline) {
      const auto left = *request.deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        return TimeBudget{Limit::kDeadline, milliseconds::zero()};
      }
      // Rounded up: a zero timeout would mean no limit at all to libcurl.
      const auto leftMs = std::chrono::ceil<milliseconds>(left);
      if (budget.limit == Limit::kNone || leftMs < budget.remaining) {
        budget = {Limit::kDeadline, leftMs};
      }
    }
    return budget;
  };

  if (auto budget = budgetNow();
      budget && budget->limit == Limit::kDeadline && budget->remaining == milliseconds::zero()) {
    return failure("deadline passed before the reply came");
  }
  const CheckedURL url = checkURL(request.url);
  if (url.rejection) {
    return failure(*url.rejection);
  }
  if (auto reason = rejectHeaders(request.headers)) {
    return failure(*reason);
  }
  if (impl_->options.userAgent &&
      impl_->options.userAgent->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return failure("invalid value for header \"User-Agent\": it holds a CR, LF or NUL character");
  }
  if (!impl_->easy) {
    return failure("cannot initialise libcurl");
  }

  std::optional<BodyStream> stream = request.bodyStream;
  Hop hop{.url = request.url,
          .method = request.method,
          .body = request.body ? &*request.body : nullptr,
          .stream = stream ? &*stream : nullptr};
  const std::optional<Origin> origin = url.origin;
  std::string host = url.host;
  for (long redirects = 0;; ++redirects) {
    const auto budget = budgetNow();
    if (!budget) {
      return failure(
          fmt::format("request timed out after {} ms", impl_->options.totalTimeout.count()));
    }
    if (budget->limit == Limit::kDeadline && budget->remaining == milliseconds::zero()) {
      return failure("deadline passed before the reply came");
    }
    HeaderList headers;
    if (!buildHeaderList(request, hop.credentials, headers)) {
      return failure("out of memory");
    }
    Transfer transfer;
    transfer.body = std::move(impl_->spareBody);
    transfer.body.clear();
    transfer.easy = impl_->easy.get();
    transfer.policy = &request.bodyPolicy;
    transfer.tlsLimit = impl_->options.tlsHandshakeTimeout;
    transfer.idleLimit = impl_->options.idleTimeout;
    impl_->setOptions(hop, headers, *budget, isLoopbackHost(host), transfer);
    const CURLcode rc = curl_easy_perform(impl_->easy.get());

    if (transfer.redirect && !transfer.idleTimedOut && !transfer.handshakeTimedOut &&
        !transfer.outOfMemory) {
      auto next = impl_->redirectURL();
      if (!next) {
        return failure("redirected to a location that is not a URL");
      }
      {
        if (redirects == kMaxRedirects) {
          return failure(fmt::format("stopped after {} redirects", kMaxRedirects));
        }
        const CheckedURL checked = checkURL(*next);
        if (checked.rejection) {
          return failure(*checked.rejection);
        }
        if (auto refusal = redirectRefusal(request, transfer.status, hop.url, *next)) {
          return failure(*refusal);
        }
        // Once a hop has left the origin the caller named, the credentials
        // stay behind for the rest of the way, even back on that origin:
        // the other host chose where the request goes next.
        if (!origin || checked.origin != origin) {
          hop.credentials = Credentials::kWithheld;
        }
        rewriteForRedirect(transfer.status, hop);
        if (hop.stream != nullptr) {
          // Its bytes are gone; only a body held in memory can go out twice.
          return failure("cannot send a streamed body again to follow a redirect");
        }
        hop.url = std::move(*next);
        host = checked.host;
        impl_->spareBody = std::move(transfer.body);
        continue;
      }
    }

    const bool stoppedByPolicy = transfer.truncated && !transfer.overLimit;
    // A peer gone silent fails the request even after its status came: a
    // part of a body that stopped for good is no reply to judge.
    if (rc != CURLE_OK && !stoppedByPolicy &&
        (!transfer.finalHeaders || transfer.overLimit || transfer.outOfMemory ||
         transfer.idleTimedOut)) {
      return failure(impl_->describe(rc, *budget, transfer));
    }
    HttpResponse response;
    response.status = transfer.status;
    curl_easy_getinfo(impl_->easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
    response.headers = std::move(transfer.headers);
    response.body = std::move(transfer.body);
    response.truncated = transfer.truncated;
    // A reply whose connection dropped inside the body still has its status;
    // the caller decides whether a part of the body is good enough.
    response.complete = (rc == CURLE_OK && transfer.finalHeaders) || stoppedByPolicy;
    return response;
  }
}

}  // namespace kbpush::base
