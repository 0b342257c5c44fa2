// A thin HTTP client over libcurl. One client owns one easy handle, so
// requests of one owner reuse their connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kbpush::base {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Deadline = std::chrono::steady_clock::time_point;

// What to keep of a reply's body. Bodies are counted after decompression,
// so a small compressed reply cannot unpack into unbounded memory.
struct BodyLimit {
  enum class Over {
    kFail,      // a longer body fails the request: the reply is unusable cut
    kTruncate,  // keep the first `bytes`, stop reading, mark the reply cut
  };
  std::size_t bytes = 0;
  Over over = Over::kTruncate;
  // When set, a body still coming this long after the headers is not waited
  // for: the connection is dropped and the reply counts as cut there. For
  // replies whose status says all, so a body that stalls cannot hold a run.
  std::optional<std::chrono::milliseconds> settle{};
};

// Enough of an error body to say what went wrong, and no more.
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;

// Chosen once the final reply's status is known.
using BodyPolicy = std::function<BodyLimit(long status)>;

// The default: keep an error-message's worth of any body.
BodyPolicy errorBodyOnly();

// A request body produced while it is sent, so a large one never has to sit
// in memory next to its source. read fills at most `capacity` bytes and
// returns how many it wrote; the total must come to exactly `size`. A body
// that cannot go on returns kAbort: the request fails and its connection is
// dropped, so the server never takes what it got for a whole body.
struct BodyStream {
  static constexpr std::size_t kAbort = static_cast<std::size_t>(-1);
  std::uint64_t size = 0;
  std::function<std::size_t(char* buffer, std::size_t capacity)> read;
};

// The empty braces let callers use designated initializers that name only
// some members without g++ 12 warning about the rest.
struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  Headers headers{};  // sent in this order; nothing else is added but Host,
                      // Content-Length and Accept-Encoding. A name or value
                      // holding CR, LF or NUL fails the request unsent.
  std::optional<std::string> body{};
  std::optional<BodyStream> bodyStream{};  // used instead of body when set
  std::optional<Deadline> deadline{};      // bounds this request on top of the client's limit
  BodyPolicy bodyPolicy = errorBodyOnly();
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // of the final reply after redirects
  std::string body;
  // The body holds only the start of what the server sent: the policy's
  // limit was reached (truncated) or the connection ended early (!complete).
  bool truncated = false;
  bool complete = true;

  // The first value of the header, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// Why the redirect of a hop at `from` to `to`, answered with `status`, is not
// followed for `request`; nothing when it is. A request that carries a body
// or deletes never leaves the origin it names, no request goes from https
// to http, and a DELETE is never turned into a GET by a 303.
std::optional<std::string> redirectRefusal(const HttpRequest& request, long status,
                                           const std::string& from, const std::string& to);

// The first value of the named header, compared without regard to case.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);

// The body as a message may show it: at most kErrorBodyLimit bytes, cut at
// a character boundary, with a note when we stopped reading it there. A body
// that a read error ended is shown as it arrived, without a note.
std::string bodyForMessage(const HttpResponse& response);

struct HttpClientOptions {
  // Total time for one request: connect, redirects, reading the body.
  // Zero means no limit.
  std::chrono::milliseconds totalTimeout{0};
  // Time to open a connection (TCP and TLS), and time for the TLS handshake
  // once TCP is up. Zero leaves libcurl's own defaults.
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds tlsHandshakeTimeout{0};
  std::optional<std::string> userAgent{};  // none is sent unless set
  // A request during which nothing moves either way for this long fails, so
  // a peer that went silent without closing cannot hold a run for ever. A
  // slow reply that keeps moving is never cut. Zero means no such limit.
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(10)};
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Redirects are followed up to 10 hops, unless redirectRefusal says no
  // (then the request fails with its reason). The credential headers
  // (Authorization, PRIVATE-TOKEN and the like) go only to the scheme, host
  // and port of the request's own URL: from the first hop that leaves it on,
  // they are withheld.
  // A reply of any status is a success here; only a missing reply (bad URL,
  // bad header, connection, TLS, time limit, too many redirects) is an error.
  // Its message names the method and the URL (user information masked):
  // Post "URL": reason. Once a status line and headers have arrived the
  // request has its reply, even when the body is then cut short.
  Result<HttpResponse> send(const HttpRequest& request);

  // Takes back the body of a reply that has been read, for the next reply to
  // be read into, so that small replies allocate nothing of their own. The
  // body of a large reply is let go at once rather than kept for the
  // client's life.
  void reuseBody(std::string&& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kbpush::base
