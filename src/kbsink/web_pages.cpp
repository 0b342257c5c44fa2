/*
 * Answers browser requests for kbsink's pages from the document store. serve() settles method and
 * sign-in, then hands each page to its own method, which turns the request's parameters into a
 * store read and passes the result to the render functions of web_html. A store error or an
 * unknown name becomes a message page instead. Sign-in compares the posted token once and then
 * rests on two values drawn when the object is made: session_, which the cookie carries, and
 * formKey_, which the forms carry. For a posted sign-in, judgeLoginHead() judges the head and
 * plans the body, and login() needs that body in the request.
 */
#include "kbsink/web_pages.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/percent.h"
#include "base/strings.h"
#include "kbsink/connection_server.h"
#include "kbsink/request_guard.h"
#include "kbsink/web_html.h"

namespace kbpush::kbsink {
namespace {

// A token, a path to go back to and the form's own keys fit many times over.
constexpr std::size_t kMaxLoginBody = 8 * 1024;

// Exact paths, compared without their query. serve() gives any GET path it has no branch for to
// document(), so a path added here needs its own branch there too.
constexpr std::array<std::string_view, 8> kPagePaths = {
    "/", "/repository", "/document", "/raw", "/search", "/login", "/logout", "/style.css"};

// Returns two hex digits for each byte asked for: randomHex(32) is 64 characters long.
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  std::size_t filled = 0;
  while (filled < bytes) {
    // getrandom may fill only part of the buffer or be interrupted by a signal, so the loop asks
    // again for just the bytes still to come.
    const ssize_t n = getrandom(random.data() + filled, bytes - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    }
  }
  std::string hex;
  for (const unsigned char b : random) {
    // The padding to two digits keeps the length fixed: a byte of 10 becomes "0a", not "a".
    hex += fmt::format("{:02x}", b);
  }
  return hex;
}

// No script runs on these pages, none may be loaded, and no other site may
// frame them, send a form from them or learn their addresses.
void setPageHeaders(Response& res) {
  // 'self' is allowed for just what the pages use: the stylesheet at /style.css and the forms they
  // send back to this server.
  res.setHeader("Content-Security-Policy",
                "default-src 'none'; style-src 'self'; form-action 'self'; base-uri 'none'; "
                "frame-ancestors 'none'");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Referrer-Policy", "no-referrer");
  res.setHeader("X-Frame-Options", "DENY");
  // The pages show stored documents and carry the form key, so no cache may keep them.
  res.setHeader("Cache-Control", "no-store");
}

void replyPage(Response& res, int status, const std::string& html) {
  res.status = status;
  res.setContent(html, "text/html; charset=utf-8");
  setPageHeaders(res);
}

void redirect(Response& res, const std::string& location) {
  // 303 makes the browser fetch the new address with GET, also after a POST, so reloading the page
  // does not send the form again.
  res.status = 303;
  res.setHeader("Location", location);
  setPageHeaders(res);
}

void replyMessage(Response& res, int status, std::string_view heading, std::string_view message) {
  replyPage(res, status, renderMessagePage(heading, message));
}

// Where a sign-in may lead: a path on this server, never another site
// ("//host/" and "/\host/" are read by browsers as one).
std::string pathOnThisServer(std::string_view next) {
  const bool printable = std::all_of(next.begin(), next.end(), [](char c) {
    // Shuts out spaces, control characters and bytes beyond ASCII. A line break here would
    // otherwise end up inside the Location header. The casts matter where char is signed, as a
    // byte like 0xC3 would be negative there.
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
  // body is cut down before the key is compared, so the continue below always moves on to the next
  // pair.
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != key) {
      continue;
    }
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Plus signs must turn into spaces before the percent escapes are undone, or an escaped plus
    // would be lost: "a%2Bb+c" gives "a+b c".
    std::replace(value.begin(), value.end(), '+', ' ');
    return base::unescapePercent(value);
  }
  return std::nullopt;
}

// Looks through every Cookie header and returns the first cookie of that name, its value taken as
// it stands.
std::optional<std::string> cookieValue(const Request& req, std::string_view name) {
  for (const auto& [key, header] : req.headers) {
    if (!base::equalsIgnoreCase(key, "Cookie")) {
      continue;
    }
    std::string_view cookies = header;
    while (!cookies.empty()) {
      const auto semicolon = cookies.find(';');
      std::string_view cookie = cookies.substr(0, semicolon);
      cookies =
          semicolon == std::string_view::npos ? std::string_view() : cookies.substr(semicolon + 1);
      // Browsers separate cookies with "; ", so the space in front goes. For a piece of nothing
      // but spaces the search gives npos, and min() then removes the whole piece.
      cookie.remove_prefix(std::min(cookie.find_first_not_of(' '), cookie.size()));
      // The "=" must follow the name at once: "kbsink_session_80" is also the start of
      // "kbsink_session_8080=...", which belongs to another port.
      if (cookie.starts_with(name) && cookie.substr(name.size()).starts_with('=')) {
        return std::string(cookie.substr(name.size() + 1));
      }
    }
  }
  return std::nullopt;
}

// A form sent from a page of another site names that site as its Origin.
// Under the pages' "no-referrer" a browser hides even this server's own
// origin and sends "null": such a form must show the key that only this
// server's pages hold.
bool fromAnotherSite(const Request& req) {
  // A request without an Origin does not count as coming from another site, and "null" is left to
  // ownForm(), which needs the body to decide.
  if (!req.hasHeader("Origin")) {
    return false;
  }
  const std::string origin = req.header("Origin");
  return origin != "null" && !isLoopbackOrigin(origin);
}

bool hiddenOrigin(const Request& req) {
  return req.header("Origin") == "null";
}

void refuseForm(Response& res) {
  replyMessage(res, 403, "Forbidden", "The sign-in form was sent from another site.");
}

// Anything but 1 to 12 plain digits means page 1. The limit on length keeps stoll from throwing,
// and the largest value, 999,999,999,999, still fits 64 bits once multiplied by the rows per page.
std::int64_t pageParameter(const Request& req) {
  const std::string text = req.param("page");
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != text.npos) {
    return 1;
  }
  return std::stoll(text);
}

// An unknown or absent name sorts by source URI. A new SortKey can be chosen from the address only
// once it is in this list.
SortKey sortParameter(const Request& req) {
  const std::string name = req.param("sort");
  for (const SortKey key : {SortKey::title, SortKey::lastUpdateTime, SortKey::size}) {
    if (name == sortName(key)) {
      return key;
    }
  }
  return SortKey::sourceUri;
}

void replyStoreError(Response& res, const base::Error& error) {
  replyMessage(res, 500, "Store error", "kbsink could not read its store: " + error.message());
}

}  // namespace

WebPages::WebPages(DocumentStore& store, std::string token)
    : store_(store), token_(std::move(token)), session_(randomHex(32)), formKey_(randomHex(16)) {}

// Port 8080 gives "kbsink_session_8080". Call this before the first request is served: a cookie
// handed out under one name is not found under another.
void WebPages::setPort(int port) {
  cookieName_ = fmt::format("kbsink_session_{}", port);
}

bool WebPages::isPagePath(std::string_view path) {
  return std::find(kPagePaths.begin(), kPagePaths.end(), path) != kPagePaths.end();
}

void WebPages::refuseHost(Response& res) const {
  replyMessage(res, 421, "Wrong address",
               "kbsink answers only to a loopback address: open it as 127.0.0.1, localhost "
               "or [::1], with its port.");
}

// With a token set, either the session cookie or a bearer header opens the pages. Both comparisons
// are constant-time, so their duration does not tell how much of a guess was right.
bool WebPages::signedIn(const Request& req) const {
  if (token_.empty()) {
    return true;
  }
  // Once a cookie of this name is sent, it alone decides: a stale one, say from before a restart,
  // is not made good by a bearer header.
  if (const auto cookie = cookieValue(req, cookieName_); cookie) {
    return constantTimeEquals(*cookie, session_);
  }
  // Exactly one Authorization header is accepted, so there is no question which of two would
  // count.
  return req.headerCount("Authorization") == 1 &&
         constantTimeEquals(req.header("Authorization"), "Bearer " + token_);
}

void WebPages::serve(const Request& req, Response& res) const {
  const bool get = req.method == "GET" || req.method == "HEAD";
  // /logout and /login come before the general method check because they take POST.
  if (req.path == "/logout") {
    if (req.method == "POST") {
      logout(req, res);
    } else {
      res.setHeader("Allow", "POST");
      replyMessage(res, 405, "Method not allowed", "Signing out is sent as a form.");
    }
    return;
  }
  if (req.path == "/login") {
    if (get || req.method == "POST") {
      login(req, res);
    } else {
      res.setHeader("Allow", "GET, HEAD, POST");
      replyMessage(res, 405, "Method not allowed", "This page is only read, or sent as a form.");
    }
    return;
  }
  if (!get) {
    res.setHeader("Allow", "GET, HEAD");
    replyMessage(res, 405, "Method not allowed", "These pages are only read.");
    return;
  }
  // Served before the sign-in check, since the sign-in page itself uses this stylesheet.
  if (req.path == "/style.css") {
    res.setContent(std::string(kStylesheet), "text/css; charset=utf-8");
    setPageHeaders(res);
    return;
  }
  if (!signedIn(req)) {
    // The address asked for goes into the form as `next`, so that signing in leads back to it.
    replyPage(res, 401, renderLoginPage(pathOnThisServer(req.target), LoginNotice::none, formKey_));
    return;
  }
  if (req.path == "/") {
    repositories(req, res);
  } else if (req.path == "/repository") {
    documents(req, res);
  } else if (req.path == "/search") {
    search(req, res);
  } else if (req.path == "/raw") {
    download(req, res);
  } else {
    document(req, res);
  }
  // Runs after the page is made and only touches HTML. A download has the type
  // application/octet-stream whatever the document is, so its bytes are never changed here.
  // Without a token there is nothing to sign out of.
  if (!token_.empty() && res.header("Content-Type").starts_with("text/html")) {
    addSignOut(res.body, formKey_);
  }
}

// True means `res` already holds the refusal and the body need not be read. False means the body
// is to be read, up to the limit in `plan`. An Origin of "null" passes here, because the form key
// that settles it is in the body.
bool WebPages::judgeLoginHead(const Request& req, Response& res, BodyPlan& plan) const {
  if (fromAnotherSite(req)) {
    refuseForm(res);
    return true;
  }
  const std::string type = req.header("Content-Type");
  // Compares only the part before ";", so a type followed by "; charset=UTF-8" is accepted.
  if (type.substr(0, type.find(';')) != "application/x-www-form-urlencoded") {
    replyMessage(res, 415, "Unsupported form", "The sign-in form is sent URL-encoded.");
    return true;
  }
  plan.read = true;
  plan.limit = kMaxLoginBody;
  return false;
}

void WebPages::login(const Request& req, Response& res) const {
  if (req.method != "POST") {
    const std::string next = pathOnThisServer(req.param("next"));
    if (signedIn(req)) {
      redirect(res, next);
    } else {
      replyPage(res, 200, renderLoginPage(next, LoginNotice::none, formKey_));
    }
    return;
  }
  const std::string& body = req.body;
  if (!ownForm(req)) {
    refuseForm(res);
    return;
  }
  // The value comes back from the browser and may be anything by now, so it is checked again
  // although the form was filled with a checked path.
  const std::string next = pathOnThisServer(formValue(body, "next").value_or("/"));
  if (token_.empty()) {
    redirect(res, next);
    return;
  }
  // A form without a token compares as empty, which cannot match: token_ is not empty at this
  // point.
  if (!constantTimeEquals(formValue(body, "token").value_or(""), token_)) {
    replyPage(res, 401, renderLoginPage(next, LoginNotice::wrongToken, formKey_));
    return;
  }
  // Every browser that signs in gets the same session_ value. With no Max-Age or Expires, the
  // browser drops the cookie when its own session ends.
  res.setHeader("Set-Cookie",
                fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookieName_, session_));
  redirect(res, next);
}

// Judges only forms whose origin the browser hid; an Origin that names another site is turned away
// by judgeLoginHead(). A form without the key compares as empty and fails.
bool WebPages::ownForm(const Request& req) const {
  return !hiddenOrigin(req) ||
         constantTimeEquals(formValue(req.body, "form").value_or(""), formKey_);
}

// The session stays valid for other browsers signed in: the cookie is
// this browser's to forget.
void WebPages::logout(const Request& req, Response& res) const {
  if (!ownForm(req)) {
    refuseForm(res);
    return;
  }
  // Name and path must be the same as in login(), or the browser would keep the old cookie;
  // Max-Age=0 makes it drop it at once.
  res.setHeader("Set-Cookie",
                fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict", cookieName_));
  redirect(res, "/");
}

void WebPages::repositories(const Request& req, Response& res) const {
  const std::int64_t requested = pageParameter(req);
  auto listing = store_.repositories((requested - 1) * kRowsPerPage, kRowsPerPage);
  if (!listing) {
    replyStoreError(res, listing.error());
    return;
  }
  // The number of pages is known only after a first read. With 250 repositories, page 9 reads at
  // offset 800 and finds nothing; pagingFor() then gives page 3, read at offset 200.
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

void WebPages::documents(const Request& req, Response& res) const {
  if (!req.hasParam("subunitId")) {
    replyMessage(res, 400, "Bad request", "The address names no repository.");
    return;
  }
  DocumentQuery query{
      .subunitId = req.param("subunitId"),
      .sourceUriContains = req.param("path"),
      .sort = sortParameter(req),
      .order = req.param("order") == "desc" ? SortOrder::descending : SortOrder::ascending,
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
    // The query itself is changed, as it also goes to the page renderer below.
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
  // This counts the whole repository, not the matches, so a filter that finds nothing still shows
  // the page and only an unknown repository gets the 404.
  if (repository->documents == 0) {
    replyMessage(res, 404, "Not found",
                 fmt::format("kbsink holds no repository named \u201c{}\u201d.", query.subunitId));
    return;
  }
  replyPage(res, 200, renderDocumentsPage(*repository, query, *listing, paging));
}

std::optional<StoredDocument> WebPages::namedDocument(const Request& req, Response& res,
                                                      std::int64_t contentBytes) const {
  auto found = store_.document(req.param("subunitId"), req.param("sourceUri"), contentBytes);
  if (!found) {
    replyStoreError(res, found.error());
    return std::nullopt;
  }
  // Two layers: `found` fails when the store does, while an empty optional inside it means there
  // is no such document. After the 404 that empty optional is returned, which tells the caller to
  // leave the reply alone.
  if (!*found) {
    replyMessage(res, 404, "Not found", "kbsink holds no such document.");
  }
  return std::move(*found);
}

void WebPages::document(const Request& req, Response& res) const {
  if (auto found = namedDocument(req, res, kTextShown)) {
    replyPage(res, 200, renderDocumentPage(*found));
  }
}

void WebPages::search(const Request& req, Response& res) const {
  const std::string text = req.param("q");
  const std::int64_t requested = pageParameter(req);
  auto results = store_.search(text, (requested - 1) * kHitsPerPage, kHitsPerPage);
  if (!results) {
    replyStoreError(res, results.error());
    return;
  }
  // The page size must be the one used for the reads, as pagingFor() otherwise counts by
  // kRowsPerPage: 45 hits make 3 pages of 20, but only one of 100.
  const Paging paging = pagingFor(requested, results->matching, kHitsPerPage);
  // Only a page past the end is read again, as the last one.
  if (paging.page != requested) {
    results = store_.search(text, paging.offset(), kHitsPerPage);
    if (!results) {
      replyStoreError(res, results.error());
      return;
    }
  }
  replyPage(res, 200, renderSearchPage(text, *results, paging));
}

// The bytes as they were uploaded, as a file to save. Whatever type the
// document names, the reply says only "bytes", and the browser may not
// guess another (nosniff): nothing in a document is ever shown or run here.
void WebPages::download(const Request& req, Response& res) const {
  // No limit on the content here, unlike document(), which shows just the first kTextShown bytes.
  auto found = namedDocument(req, res, std::numeric_limits<std::int64_t>::max());
  if (!found) {
    return;
  }
  res.status = 200;
  // Only the content is moved out; the summary stays usable for the file name below.
  res.setContent(std::move(found->content), "application/octet-stream");
  res.setHeader("Content-Disposition", downloadDisposition(found->summary.title));
  setPageHeaders(res);
}

}  // namespace kbpush::kbsink
