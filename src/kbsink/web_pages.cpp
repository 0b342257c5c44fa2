#include "web_pages.h"

#include <httplib.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/percent.h"
#include "connection_server.h"
#include "request_guard.h"
#include "web_html.h"

namespace kbpush::kbsink {
namespace {

// A token, a path to go back to and the form's own keys fit many times over.
constexpr std::size_t kMaxLoginBody = 8 * 1024;

constexpr std::array<std::string_view, 5> kPagePaths = {"/", "/repository", "/document", "/login",
                                                        "/style.css"};

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  std::size_t filled = 0;
  while (filled < bytes) {
    const ssize_t n = getrandom(random.data() + filled, bytes - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    }
  }
  std::string hex;
  for (const unsigned char b : random) {
    hex += fmt::format("{:02x}", b);
  }
  return hex;
}

// No script runs on these pages, none may be loaded, and no other site may
// frame them, send a form from them or learn their addresses.
void setPageHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'self'; form-action 'self'; base-uri 'none'; "
                 "frame-ancestors 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Cache-Control", "no-store");
}

void replyPage(httplib::Response& res, int status, const std::string& html) {
  res.status = status;
  res.set_content(html, "text/html; charset=utf-8");
  setPageHeaders(res);
}

void redirect(httplib::Response& res, const std::string& location) {
  res.status = 303;
  res.set_header("Location", location);
  setPageHeaders(res);
}

void replyMessage(httplib::Response& res, int status, std::string_view heading,
                  std::string_view message) {
  replyPage(res, status, renderMessagePage(heading, message));
}

// Where a sign-in may lead: a path on this server, never another site
// ("//host/" and "/\host/" are read by browsers as one).
std::string pathOnThisServer(std::string_view next) {
  const bool printable = std::all_of(next.begin(), next.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  if (!printable || next.size() > 4096 || !next.starts_with('/') || next.starts_with("//") ||
      next.starts_with("/\\")) {
    return "/";
  }
  return std::string(next);
}

// application/x-www-form-urlencoded; the first value of a key wins.
std::optional<std::string> formValue(std::string_view body, std::string_view key) {
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != key) {
      continue;
    }
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    return base::unescapePercent(value);
  }
  return std::nullopt;
}

// httplib hands header values out as copies; the view must not outlive one.
std::optional<std::string> cookieValue(const httplib::Request& req, std::string_view name) {
  const std::size_t headers = req.get_header_value_count("Cookie");
  for (std::size_t i = 0; i < headers; ++i) {
    const std::string header = req.get_header_value("Cookie", i);
    std::string_view cookies = header;
    while (!cookies.empty()) {
      const auto semicolon = cookies.find(';');
      std::string_view cookie = cookies.substr(0, semicolon);
      cookies =
          semicolon == std::string_view::npos ? std::string_view() : cookies.substr(semicolon + 1);
      cookie.remove_prefix(std::min(cookie.find_first_not_of(' '), cookie.size()));
      if (cookie.starts_with(name) && cookie.substr(name.size()).starts_with('=')) {
        return std::string(cookie.substr(name.size() + 1));
      }
    }
  }
  return std::nullopt;
}

// A form sent from a page of another site names that site as its Origin.
bool fromThisServer(const httplib::Request& req) {
  return !req.has_header("Origin") || isLoopbackOrigin(req.get_header_value("Origin"));
}

std::int64_t pageParameter(const httplib::Request& req) {
  const std::string text = req.get_param_value("page");
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != text.npos) {
    return 1;
  }
  return std::stoll(text);
}

SortKey sortParameter(const httplib::Request& req) {
  const std::string name = req.get_param_value("sort");
  for (const SortKey key : {SortKey::title, SortKey::lastUpdateTime, SortKey::size}) {
    if (name == sortName(key)) {
      return key;
    }
  }
  return SortKey::sourceUri;
}

void replyStoreError(httplib::Response& res, const base::Error& error) {
  replyMessage(res, 500, "Store error", "kbsink could not read its store: " + error.message());
}

}  // namespace

WebPages::WebPages(DocumentStore& store, std::string token)
    : store_(store), token_(std::move(token)), session_(randomHex(32)) {}

void WebPages::setPort(int port) {
  cookieName_ = fmt::format("kbsink_session_{}", port);
}

bool WebPages::isPagePath(std::string_view path) {
  return std::find(kPagePaths.begin(), kPagePaths.end(), path) != kPagePaths.end();
}

void WebPages::refuseHost(httplib::Response& res) const {
  replyMessage(res, 421, "Wrong address",
               "kbsink answers only to a loopback address: open it as 127.0.0.1, localhost "
               "or [::1], with its port.");
}

bool WebPages::signedIn(const httplib::Request& req) const {
  if (token_.empty()) {
    return true;
  }
  if (const auto cookie = cookieValue(req, cookieName_); cookie) {
    return constantTimeEquals(*cookie, session_);
  }
  return req.get_header_value_count("Authorization") == 1 &&
         constantTimeEquals(req.get_header_value("Authorization"), "Bearer " + token_);
}

void WebPages::serve(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader* reader) const {
  const bool get = req.method == "GET" || req.method == "HEAD";
  if (req.path == "/login") {
    if (get || req.method == "POST") {
      login(req, res, reader);
    } else {
      res.set_header("Allow", "GET, HEAD, POST");
      replyMessage(res, 405, "Method not allowed", "This page is only read, or sent as a form.");
    }
    return;
  }
  if (!get) {
    res.set_header("Allow", "GET, HEAD");
    replyMessage(res, 405, "Method not allowed", "These pages are only read.");
    return;
  }
  if (req.path == "/style.css") {
    res.set_content(std::string(kStylesheet), "text/css; charset=utf-8");
    setPageHeaders(res);
    return;
  }
  if (!signedIn(req)) {
    replyPage(res, 401, renderLoginPage(pathOnThisServer(req.target), LoginNotice::none));
    return;
  }
  if (req.path == "/") {
    repositories(req, res);
  } else if (req.path == "/repository") {
    documents(req, res);
  } else {
    document(req, res);
  }
}

void WebPages::login(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader* reader) const {
  if (req.method != "POST") {
    const std::string next = pathOnThisServer(req.get_param_value("next"));
    if (signedIn(req)) {
      redirect(res, next);
    } else {
      replyPage(res, 200, renderLoginPage(next, LoginNotice::none));
    }
    return;
  }
  if (!fromThisServer(req)) {
    replyMessage(res, 403, "Forbidden", "The sign-in form was sent from another site.");
    return;
  }
  const std::string type = req.get_header_value("Content-Type");
  if (type.substr(0, type.find(';')) != "application/x-www-form-urlencoded") {
    replyMessage(res, 415, "Unsupported form", "The sign-in form is sent URL-encoded.");
    return;
  }
  std::string body;
  if (RequestState* state = RequestState::current();
      state != nullptr && state->hasBody && reader != nullptr) {
    bool tooLarge = false;
    const bool read = (*reader)([&](const char* data, size_t size) {
      tooLarge = size > kMaxLoginBody - body.size();
      if (!tooLarge) {
        body.append(data, size);
      }
      return !tooLarge;
    });
    if (!read) {
      replyMessage(res, tooLarge ? 413 : 400, "Bad request",
                   "The sign-in form did not arrive whole.");
      return;
    }
    state->bodyRead = true;
  }
  const std::string next = pathOnThisServer(formValue(body, "next").value_or("/"));
  if (token_.empty()) {
    redirect(res, next);
    return;
  }
  if (!constantTimeEquals(formValue(body, "token").value_or(""), token_)) {
    replyPage(res, 401, renderLoginPage(next, LoginNotice::wrongToken));
    return;
  }
  res.set_header("Set-Cookie",
                 fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookieName_, session_));
  redirect(res, next);
}

void WebPages::repositories(const httplib::Request& req, httplib::Response& res) const {
  const std::int64_t requested = pageParameter(req);
  auto listing = store_.repositories((requested - 1) * kRowsPerPage, kRowsPerPage);
  if (!listing) {
    replyStoreError(res, listing.error());
    return;
  }
  const Paging paging = pagingFor(requested, listing->repositoryCount);
  // Only a page past the end is read again, as the last one.
  if (paging.page != requested) {
    listing = store_.repositories(paging.offset(), kRowsPerPage);
    if (!listing) {
      replyStoreError(res, listing.error());
      return;
    }
  }
  replyPage(res, 200, renderRepositoriesPage(*listing, paging));
}

void WebPages::documents(const httplib::Request& req, httplib::Response& res) const {
  if (!req.has_param("subunitId")) {
    replyMessage(res, 400, "Bad request", "The address names no repository.");
    return;
  }
  DocumentQuery query{
      .subunitId = req.get_param_value("subunitId"),
      .sourceUriContains = req.get_param_value("path"),
      .sort = sortParameter(req),
      .order =
          req.get_param_value("order") == "desc" ? SortOrder::descending : SortOrder::ascending,
      .limit = kRowsPerPage,
  };
  const std::int64_t requested = pageParameter(req);
  query.offset = (requested - 1) * kRowsPerPage;
  auto listing = store_.documents(query);
  if (!listing) {
    replyStoreError(res, listing.error());
    return;
  }
  const Paging paging = pagingFor(requested, listing->matching);
  if (paging.page != requested) {
    query.offset = paging.offset();
    listing = store_.documents(query);
    if (!listing) {
      replyStoreError(res, listing.error());
      return;
    }
  }
  // Without a filter the listing counted the whole repository already.
  auto repository = query.sourceUriContains.empty()
                        ? base::Result<RepositorySummary>(RepositorySummary{
                              query.subunitId, listing->matching, listing->matchingBytes})
                        : store_.repository(query.subunitId);
  if (!repository) {
    replyStoreError(res, repository.error());
    return;
  }
  if (repository->documents == 0) {
    replyMessage(res, 404, "Not found",
                 fmt::format("kbsink holds no repository named \u201c{}\u201d.", query.subunitId));
    return;
  }
  replyPage(res, 200, renderDocumentsPage(*repository, query, *listing, paging));
}

void WebPages::document(const httplib::Request& req, httplib::Response& res) const {
  auto found = store_.document(req.get_param_value("subunitId"), req.get_param_value("sourceUri"),
                               kTextShown);
  if (!found) {
    replyStoreError(res, found.error());
    return;
  }
  if (!*found) {
    replyMessage(res, 404, "Not found", "kbsink holds no such document.");
    return;
  }
  replyPage(res, 200, renderDocumentPage(**found));
}

}  // namespace kbpush::kbsink
