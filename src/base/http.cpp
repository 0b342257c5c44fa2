// libcurl behind HttpClient. Every option is set afresh for each request on
// the one easy handle, so nothing carries over between requests except the
// open connections that libcurl keeps in the handle's cache.
#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <new>

#include <fmt/format.h>

#include "base/gotext.h"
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

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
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

// The reason a URL cannot be requested, or nothing when it can. Checked
// before libcurl sees it, so a scheme-less text is not guessed to be http.
std::optional<std::string> rejectURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlHandleDeleter> parsed(curl_url());
  if (!parsed) {
    return "out of memory";
  }
  const CURLUcode rc =
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_BAD_SCHEME && url.find("://") == std::string::npos) {
    return R"(unsupported protocol scheme "")";
  }
  if (rc != CURLUE_OK) {
    return fmt::format("invalid URL: {}", curl_url_strerror(rc));
  }
  char* rawScheme = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &rawScheme, 0);
  const std::unique_ptr<char, CurlStringDeleter> scheme(rawScheme);
  const std::string_view name = scheme ? scheme.get() : "";
  if (!equalsIgnoreCase(name, "http") && !equalsIgnoreCase(name, "https")) {
    return fmt::format("unsupported protocol scheme {}", quote(name));
  }
  return std::nullopt;
}

// What the libcurl callbacks fill during one transfer.
struct Transfer {
  Headers headers;
  std::string body;
  bool outOfMemory = false;
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  try {
    if (line.starts_with("HTTP/")) {
      // A new status line: a redirect hop, an interim 1xx or a proxy's
      // CONNECT reply came before. Only the final reply's headers count.
      transfer->headers.clear();
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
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

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    transfer->body.append(data, length);
  } catch (const std::bad_alloc&) {
    transfer->outOfMemory = true;
    return 0;
  }
  return length;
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

// The caller's headers in order, and blank entries that keep libcurl from
// adding headers nobody asked for (Accept, a form Content-Type, Expect).
bool buildHeaderList(const HttpRequest& request, HeaderList& list) {
  for (const auto& [name, value] : request.headers) {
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

// Which of the two time limits bounds the request, for the error message.
enum class Limit { kNone, kClient, kDeadline };

struct TimeBudget {
  Limit limit = Limit::kNone;
  milliseconds remaining{0};
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

struct HttpClient::Impl {
  struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };

  HttpClientOptions options;
  std::unique_ptr<CURL, EasyDeleter> easy;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  // The reason text for a failed transfer.
  std::string describe(CURLcode rc, const TimeBudget& budget, const Transfer& transfer) const {
    if (rc == CURLE_OPERATION_TIMEDOUT && budget.limit == Limit::kDeadline) {
      return "context deadline exceeded";
    }
    if (rc == CURLE_OPERATION_TIMEDOUT && budget.limit == Limit::kClient) {
      return fmt::format("request timed out after {} ms", budget.remaining.count());
    }
    if (rc == CURLE_TOO_MANY_REDIRECTS) {
      return fmt::format("stopped after {} redirects", kMaxRedirects);
    }
    if (transfer.outOfMemory) {
      return "out of memory while reading the response";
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

  void setMethodAndBody(const HttpRequest& request) {
    CURL* h = easy.get();
    const std::string& method = request.method;
    if (request.body) {
      // POSTFIELDS does not copy: the body outlives the transfer, and the
      // explicit size keeps NUL bytes and bodies of any length intact.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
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

  void setOptions(const HttpRequest& request, const HeaderList& headers, const TimeBudget& budget,
                  Transfer& transfer) {
    CURL* h = easy.get();
    // reset clears every option but keeps the connection cache.
    curl_easy_reset(h);
    errorBuffer[0] = '\0';
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // The path goes out as the caller built it, without "../" folding.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // Empty: offer every encoding libcurl can unpack, and unpack the reply.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (options.userAgent) {
      curl_easy_setopt(h, CURLOPT_USERAGENT, options.userAgent->c_str());
    }
    if (budget.limit != Limit::kNone) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(budget.remaining.count()));
    }
    setMethodAndBody(request);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBodyData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->options = std::move(options);
  impl_->easy.reset(curl_easy_init());
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  const auto failure = [&](std::string_view reason) {
    return failf("{} {}: {}", operationName(request.method), quote(redactURL(request.url)), reason);
  };

  TimeBudget budget;
  if (impl_->options.totalTimeout > milliseconds::zero()) {
    budget = {Limit::kClient, impl_->options.totalTimeout};
  }
  if (request.deadline) {
    const auto left = *request.deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      return failure("context deadline exceeded");
    }
    // Rounded up: a zero timeout would mean no limit at all to libcurl.
    const auto leftMs = std::chrono::ceil<milliseconds>(left);
    if (budget.limit == Limit::kNone || leftMs < budget.remaining) {
      budget = {Limit::kDeadline, leftMs};
    }
  }
  if (auto reason = rejectURL(request.url)) {
    return failure(*reason);
  }
  if (!impl_->easy) {
    return failure("cannot initialise libcurl");
  }
  HeaderList headers;
  if (!buildHeaderList(request, headers)) {
    return failure("out of memory");
  }

  Transfer transfer;
  impl_->setOptions(request, headers, budget, transfer);
  const CURLcode rc = curl_easy_perform(impl_->easy.get());
  if (rc != CURLE_OK) {
    return failure(impl_->describe(rc, budget, transfer));
  }
  HttpResponse response;
  curl_easy_getinfo(impl_->easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace kbpush::base
