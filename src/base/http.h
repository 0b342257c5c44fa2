// A thin HTTP client over libcurl. One client owns one easy handle, so
// requests of one owner reuse their connection.
#pragma once

#include <chrono>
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

// The empty braces let callers use designated initializers that name only
// some members without g++ 12 warning about the rest.
struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  Headers headers{};  // sent in this order; nothing else is added but Host,
                      // Content-Length and Accept-Encoding
  std::optional<std::string> body{};
  std::optional<Deadline> deadline{};  // bounds this request on top of the client's limit
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // of the final reply after redirects
  std::string body;

  // The first value of the header, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpClientOptions {
  // Total time for one request: connect, redirects, reading the body.
  // Zero means no limit.
  std::chrono::milliseconds totalTimeout{0};
  std::optional<std::string> userAgent{};  // none is sent unless set
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A reply of any status is a success here; only a missing reply (bad URL,
  // connection, TLS, time limit, too many redirects) is an error. Its message
  // names the method and the URL (password masked): Post "URL": reason.
  Result<HttpResponse> send(const HttpRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kbpush::base
