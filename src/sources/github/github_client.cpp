/*
 * Sends GET requests to GitHub's REST API and reads the few JSON fields the uploader needs. The
 * endpoint methods all go through get(), which asks the rate limits for leave, sends the request,
 * records the limits the reply reports and decodes the JSON. A limit seen in one reply can
 * therefore refuse the next call without any network traffic. Replies without a success status
 * become errors that show a redacted URL, and file contents take a further step that decodes them
 * within the reply's own text.
 */
#include "sources/github/github_client.h"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/percent.h"
#include "base/quoting.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"

namespace kbpush::sources {

namespace {

constexpr std::string_view kAcceptV3 = "application/vnd.github.v3+json";
// The adjacent literals form a single header value, so each piece but the last must end in a comma
// and a blank.
constexpr std::string_view kAcceptRepository =
    "application/vnd.github.scarlet-witch-preview+json, "
    "application/vnd.github.mercy-preview+json, "
    "application/vnd.github.baptiste-preview+json, "
    "application/vnd.github.nebula-preview+json";
constexpr std::string_view kAPIVersion = "2022-11-28";

// File contents come base64-encoded in a JSON reply; far above any file
// GitHub serves through this request, so a reply is never cut for its size.
constexpr std::size_t kContentReplyLimit = std::size_t{1} << 30;
// 64 MiB, for the requests that carry no file content.
constexpr std::size_t kReplyLimit = std::size_t{64} << 20;

// 202 means GitHub has only scheduled the work and the body holds no result yet, so it is treated
// as a failure and gets its own message in describeGitHubFailure.
bool isGitHubSuccess(long status) {
  return status >= 200 && status <= 299 && status != 202;
}

// A missing header stays nullopt, which lets callers tell "not stated" from zero. A leading plus
// is dropped, so "+60" reads as 60.
std::optional<long long> parseInteger(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  std::string_view number = *text;
  if (number.starts_with('+')) {
    number.remove_prefix(1);
  }
  return base::parseSaturatedInteger<long long>(number);
}

// The value comes from a reply header and may be huge. It is clamped first because SystemTime
// counts in finer units than seconds, and the conversion could overflow.
SystemTime fromUnixSeconds(long long seconds) {
  return SystemTime(std::chrono::seconds(base::clampReplySeconds(seconds)));
}

std::string formatTime(SystemTime t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return base::formatRFC3339(base::ZonedTime{seconds, 0});
}

// One element of a reply's "errors" list: GitHub's objects name what was
// wrong with which field; anything else is shown as it came.
std::string formatErrorElement(const Json& element) {
  if (element.is_string()) {
    return element.get<std::string>();
  }
  if (!element.is_object()) {
    return compactJson(element);
  }
  // Parts appear in this fixed order, and empty or non-text fields are skipped: resource "Issue"
  // with code "missing" gives "{resource: Issue, code: missing}". An object with none of the four
  // keys is shown as compact JSON, so nothing is lost.
  std::vector<std::string> parts;
  for (const char* key : {"resource", "field", "code", "message"}) {
    const auto it = element.find(key);
    if (it != element.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      parts.push_back(fmt::format("{}: {}", key, it->get_ref<const std::string&>()));
    }
  }
  if (parts.empty()) {
    return compactJson(element);
  }
  return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

// errors starts as "[]" so that the general failure message ends in a list even when the body has
// none.
struct ErrorReply {
  std::string message;
  std::string documentationURL;
  std::string errors = "[]";
};

// GitHub's error body; a body that is no JSON object leaves it all empty.
ErrorReply readErrorReply(const std::string& body) {
  ErrorReply reply;
  // With exceptions off, text that is not JSON gives a discarded value, for which is_object() is
  // false. One check thus covers both an HTML error page and a JSON list.
  const Json json = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) {
    return reply;
  }
  // A field of the wrong type counts as absent, because get<std::string>() would throw on it.
  const auto text = [&](const char* key) {
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  reply.message = text("message");
  reply.documentationURL = text("documentation_url");
  if (const auto it = json.find("errors"); it != json.end() && it->is_array()) {
    std::vector<std::string> items;
    for (const auto& element : *it) {
      items.push_back(formatErrorElement(element));
    }
    reply.errors = base::formatList(items);
  }
  return reply;
}

// Bytes that a URL cannot hold as they are; an owner or repository name
// typed with a blank still makes a request, as with any URL library.
std::string escapeUnsafeURLBytes(std::string_view text) {
  static constexpr std::string_view kUnsafe = "\"<>\\^`{|}";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // "%" is not in the list, so escapes the callers have already made are not escaped twice: "a
    // b" becomes "a%20b", and "a%20b" stays as it is. The comparison uses the unsigned value
    // because a plain char may be negative for bytes from 0x80 up.
    if (c <= 0x20 || c >= 0x7F || kUnsafe.find(ch) != std::string_view::npos) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// There is no leading slash because get() appends this directly to the API root, which must itself
// end in one.
std::string repositoryPath(const std::string& owner, const std::string& repo) {
  return "repos/" + owner + "/" + repo;
}

// The bytes of a content reply, as its "encoding" says to read "content".
// Base64 is decoded over the reply's own text, which becomes the bytes.
base::Result<std::string> decodeContent(JsonReply& reply) {
  const base::JsonValue& value = reply.body();
  // A directory's listing is the one other shape this request answers with.
  if (auto isObject = base::expectObject(value, "reply"); !isObject) {
    return std::unexpected(isObject.error());
  }
  auto encoding = base::textField(value, "encoding");
  if (!encoding) {
    return std::unexpected(encoding.error());
  }
  const auto content = value.find("content");
  const bool hasContent = content && !content->isNull();
  // Null content counts as missing, but any other non-text value is an error. textField is called
  // here only for the error it produces.
  if (hasContent && !content->isString()) {
    return std::unexpected(base::textField(value, "content").error());
  }
  // Without an encoding the content is taken literally, and missing content is an empty file.
  if (encoding->empty()) {
    return hasContent ? content->text() : std::string();
  }
  if (*encoding == "base64") {
    if (!hasContent) {
      return base::fail("malformed response: base64 encoding of null content");
    }
    // This moves the text out of reply and overwrites it, so it has to be the last use of reply
    // and of the values read from it.
    return base::decodeBase64LinesInPlace(std::move(reply.text()), *content);
  }
  if (*encoding == "none") {
    return base::fail(
        "unsupported content encoding: none, this may occur when file size > 1 MB, if that is "
        "the case consider downloading the file instead");
  }
  return base::failf("unsupported content encoding: {}", *encoding);
}

// The committer date of the first commit of a listing; nullopt when the
// listing holds none or not in the expected shape.
std::optional<base::ZonedTime> firstCommitDate(const base::JsonValue& commits) {
  std::optional<base::JsonValue> node = base::JsonElements(commits).next();
  // Descends one key per round and checks before each step that the previous one found something;
  // the last step is checked after the loop. The "committer" wanted is the one inside "commit",
  // which carries the date, not the account object GitHub puts beside it.
  for (const char* key : {"commit", "committer", "date"}) {
    if (!node) {
      return std::nullopt;
    }
    node = node->find(key);
  }
  if (!node || !node->isString()) {
    return std::nullopt;
  }
  return base::parseRFC3339(node->text());
}

}  // namespace

base::Result<std::string> enterpriseAPIRoot(std::string_view baseURL) {
  auto parsed = base::parseURL(baseURL);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  // The raw path is the end of the text before its query and fragment, so
  // everything in front of it (scheme, credentials, host, port) stays as
  // written; query and fragment have no place in an API root.
  std::string_view beforeQuery = baseURL.substr(0, baseURL.find('#'));
  beforeQuery = beforeQuery.substr(0, beforeQuery.find('?'));
  // The cut goes by length alone, so it needs the path exactly as written. If "%20" had been
  // decoded to a blank, the path would be two bytes shorter and the prefix two bytes too long.
  const std::string_view prefix =
      beforeQuery.substr(0, beforeQuery.size() - parsed->rawPath.size());

  // The result always ends in a slash. On an ordinary host an empty path becomes "/api/v3/",
  // "/git" becomes "/git/api/v3/", and "/api/v3" gains only the slash, which must be added first
  // for the suffix test to match. A host that starts with "api." or contains ".api." keeps its
  // path without the suffix.
  std::string path = parsed->rawPath;
  if (!path.ends_with('/')) {
    path += '/';
  }
  const std::string& host = parsed->host;
  if (!path.ends_with("/api/v3/") && !host.starts_with("api.") &&
      host.find(".api.") == std::string::npos) {
    path += "api/v3/";
  }
  return std::string(prefix) + path;
}

std::string formatRateReset(std::chrono::system_clock::duration untilReset) {
  const bool past = untilReset < untilReset.zero();
  const auto span = past ? -untilReset : untilReset;
  // Rounds the absolute span to the nearest second before splitting it, so 59.6 s gives "1m00s"
  // and never "60s", and 125 s gives "2m05s". The sign survives only in past, which picks the
  // wording.
  const auto total = static_cast<long long>(0.5 + std::chrono::duration<double>(span).count());
  const long long minutes = total / 60;
  const long long seconds = total % 60;
  const std::string text =
      minutes > 0 ? fmt::format("{}m{:02}s", minutes, seconds) : fmt::format("{}s", seconds);
  return past ? fmt::format("[rate limit was reset {} ago]", text)
              : fmt::format("[rate reset in {}]", text);
}

// The order of the cases matters: 202 first, then the primary limit, the secondary limit, and last
// any other failure. Only the secondary case reports kHit; the primary limit needs no flag because
// observe() reads it from the headers.
GitHubFailure describeGitHubFailure(std::string_view method, std::string_view url,
                                    const base::HttpResponse& response, SystemTime now) {
  const long status = response.status;
  if (status == 202) {
    return {statusError("job scheduled on GitHub side; try again later", status)};
  }
  const std::string shownURL = base::redactURL(url);
  const ErrorReply reply = readErrorReply(response.body);
  // A 403 can also be a plain refusal of access, so the remaining count must be exactly "0". A
  // missing reset header is read as second 0, which the message then shows as a reset long past.
  if (status == 403 && response.header("X-RateLimit-Remaining") == "0") {
    const auto reset =
        fromUnixSeconds(parseInteger(response.header("X-RateLimit-Reset")).value_or(0));
    return {statusError(fmt::format("{} {}: {} {} {}", method, shownURL, status, reply.message,
                                    formatRateReset(reset - now)),
                        status)};
  }
  // The status does not tell this limit from a refusal of access, so the fragment of the
  // documentation link in the body decides.
  if (status == 403 && (reply.documentationURL.ends_with("#abuse-rate-limits") ||
                        reply.documentationURL.ends_with("#secondary-rate-limits"))) {
    return {
        statusError(fmt::format("{} {}: {} {}", method, shownURL, status, reply.message), status),
        SecondaryLimit::kHit};
  }
  return {statusError(
      fmt::format("{} {}: {} {} {}", method, shownURL, status, reply.message, reply.errors),
      status)};
}

// Answers in the place of GitHub, with the same 403 status, when a request would run into a known
// limit; nullopt means go ahead.
std::optional<base::Error> GitHubRateLimits::refusal(std::string_view method, std::string_view url,
                                                     SystemTime now) const {
  const std::string shownURL = base::redactURL(url);
  // An unknown count is an empty optional, which does not equal 0 and so never blocks. The
  // comparison is strict: a request made at the very moment of the reset goes through.
  if (remaining_ == 0 && reset_ && now < *reset_) {
    const std::string message =
        fmt::format("API rate limit of {} still exceeded until {}, not making remote request.",
                    limit_.value_or(0), formatTime(*reset_));
    return statusError(
        fmt::format("{} {}: 403 {} {}", method, shownURL, message, formatRateReset(*reset_ - now)),
        403);
  }
  // This wait is independent of the counts above. It is not cleared when it ends; it merely stops
  // matching.
  if (secondaryUntil_ && now < *secondaryUntil_) {
    const std::string message =
        fmt::format("API secondary rate limit exceeded until {}, not making remote request.",
                    formatTime(*secondaryUntil_));
    return statusError(fmt::format("{} {}: 403 {}", method, shownURL, message), 403);
  }
  return std::nullopt;
}

void GitHubRateLimits::observe(const base::HttpResponse& response, SecondaryLimit secondaryLimit,
                               SystemTime now) {
  // A reply without the headers (a proxy's, say) leaves the counts unknown
  // rather than zero, so it cannot block the requests after it.
  limit_ = parseInteger(response.header("X-RateLimit-Limit"));
  remaining_ = parseInteger(response.header("X-RateLimit-Remaining"));
  // The old reset time is dropped even if this reply names none, so that it is never paired with
  // the new counts.
  reset_.reset();
  if (const auto reset = parseInteger(response.header("X-RateLimit-Reset"))) {
    reset_ = fromUnixSeconds(*reset);
  }
  // An ordinary reply leaves secondaryUntil_ alone, so it does not shorten a wait that is already
  // set.
  if (secondaryLimit == SecondaryLimit::kNotHit) {
    return;
  }
  // Retry-After comes first: 60 means 60 seconds from now. If it is missing or negative, the reset
  // time serves instead, and with neither the earlier value stays.
  if (const auto retryAfter = parseInteger(response.header("Retry-After"));
      retryAfter && *retryAfter >= 0) {
    secondaryUntil_ = now + std::chrono::seconds(base::clampReplySeconds(*retryAfter));
  } else if (reset_) {
    secondaryUntil_ = *reset_;
  }
}

// settings.clock is dereferenced here, so it must not be null.
GitHubClient::GitHubClient(std::string token, std::string apiRoot, const GitHubSettings& settings)
    : http_(base::HttpClientOptions{.userAgent = settings.userAgent}),
      token_(std::move(token)),
      apiRoot_(std::move(apiRoot)),
      clock_(*settings.clock) {}

base::Result<JsonReply> GitHubClient::get(const std::string& relativePath, const std::string& query,
                                          std::string_view accept, std::size_t successLimit) {
  // Only the path is escaped here; the query has to arrive already encoded.
  std::string url = apiRoot_ + escapeUnsafeURLBytes(relativePath);
  if (!query.empty()) {
    url += "?" + query;
  }
  if (auto refused = rateLimits_.refusal("GET", url, clock_.now())) {
    return std::unexpected(std::move(*refused));
  }
  base::HttpRequest request{
      .method = "GET",
      .url = url,
      .headers = {{"Authorization", "Bearer " + token_},
                  {"Accept", std::string(accept)},
                  {"X-GitHub-Api-Version", std::string(kAPIVersion)}},
      .bodyPolicy = restBodyPolicy(isGitHubSuccess, successLimit),
  };
  auto response = http_.send(request);
  if (!response) {
    return std::unexpected(response.error());
  }
  // The clock is read again because the request may have taken a while, and a Retry-After wait
  // counts from the reply's arrival.
  const SystemTime now = clock_.now();
  if (!isGitHubSuccess(response->status)) {
    // describeGitHubFailure runs first because it decides whether the secondary limit was hit,
    // which observe() needs. The limits are recorded before returning, so a failed reply also
    // holds back later requests.
    GitHubFailure failure = describeGitHubFailure("GET", url, *response, now);
    rateLimits_.observe(*response, failure.secondaryLimit, now);
    return std::unexpected(std::move(failure.error));
  }
  // Recorded before decoding, which moves the response away; a reply whose JSON turns out
  // malformed still updates the limits.
  rateLimits_.observe(*response, SecondaryLimit::kNotHit, now);
  return decodeJsonReply(std::move(*response), &http_);
}

base::Result<GitHubRepository> GitHubClient::getRepository(const std::string& owner,
                                                           const std::string& repo) {
  auto reply = get(repositoryPath(owner, repo), "", kAcceptRepository, kReplyLimit);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  GitHubRepository repository;
  // Keys and fields are matched by position, so a change to one list needs the same change in the
  // other.
  static constexpr std::string_view kKeys[] = {"name", "full_name", "default_branch", "html_url"};
  std::string* const fields[] = {&repository.name, &repository.fullName, &repository.defaultBranch,
                                 &repository.htmlURL};
  if (auto read = base::textFields(reply->body(), kKeys, fields); !read) {
    return std::unexpected(read.error());
  }
  return repository;
}

namespace {

// The "sha" of the object a reply names under member, as a ref names its
// commit and a commit its tree.
base::Result<std::string> shaOf(const base::JsonValue& reply, std::string_view member) {
  auto object = base::objectField(reply, member);
  if (!object) {
    return std::unexpected(object.error());
  }
  return base::textField(*object, "sha");
}

}  // namespace

base::Result<std::string> GitHubClient::getRef(const std::string& owner, const std::string& repo,
                                               const std::string& branch) {
  // The reference is "refs/heads/<branch>" without its "refs/"; its "/"
  // separate path segments, so a branch "feature/x" stays readable.
  std::vector<std::string> segments;
  for (const auto& segment : base::splitKeepEmpty("heads/" + branch, '/')) {
    segments.push_back(base::escapePathSegment(segment));
  }
  auto reply =
      get(fmt::format("{}/git/ref/{}", repositoryPath(owner, repo), fmt::join(segments, "/")), "",
          kAcceptV3, kReplyLimit);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  return shaOf(reply->body(), "object");
}

base::Result<std::string> GitHubClient::getCommit(const std::string& owner, const std::string& repo,
                                                  const std::string& sha) {
  auto reply = get(repositoryPath(owner, repo) + "/git/commits/" + sha, "", kAcceptV3, kReplyLimit);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  return shaOf(reply->body(), "tree");
}

base::Result<std::vector<GitHubTreeEntry>> GitHubClient::getTree(const std::string& owner,
                                                                 const std::string& repo,
                                                                 const std::string& sha) {
  auto reply = get(repositoryPath(owner, repo) + "/git/trees/" + sha, "", kAcceptV3, kReplyLimit);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  const base::JsonValue& value = reply->body();
  if (auto isObject = base::expectObject(value, "reply"); !isObject) {
    return std::unexpected(isObject.error());
  }
  std::vector<GitHubTreeEntry> entries;
  const auto tree = value.find("tree");
  // A missing or null "tree" is an empty directory, not an error; any other type that is not a
  // list is refused.
  if (!tree || tree->isNull()) {
    return entries;
  }
  if (!tree->isArray()) {
    return base::fail("reply field \"tree\" is not a list");
  }
  // Counted first, so that a directory of many entries is held once.
  std::size_t count = 0;
  for (base::JsonElements elements(*tree); elements.next();) {
    ++count;
  }
  entries.reserve(count);
  static constexpr std::string_view kKeys[] = {"path", "type", "sha"};
  base::JsonElements elements(*tree);
  while (const auto element = elements.next()) {
    GitHubTreeEntry& entry = entries.emplace_back();
    // These pointers lead into the vector's newest element, so they are rebuilt for each entry and
    // used before the next emplace_back.
    std::string* const fields[] = {&entry.path, &entry.type, &entry.sha};
    if (auto read = base::textFields(*element, kKeys, fields); !read) {
      // The entry is already in the vector, so its size is the entry's number counted from one: a
      // failure in the first reads "tree entry 1".
      return std::unexpected(
          base::Error::wrap(fmt::format("tree entry {}", entries.size()), read.error()));
    }
  }
  return entries;
}

base::Result<GitHubFileContent> GitHubClient::getContents(const std::string& owner,
                                                          const std::string& repo,
                                                          const std::string& filePath,
                                                          const std::string& ref) {
  // A ".." segment would be collapsed on the way and aim the authenticated
  // request at another API endpoint; any two dots in a row are refused,
  // which is simpler to be sure of.
  if (filePath.find("..") != std::string::npos) {
    return base::fail("path must not contain '..' due to auth vulnerability issue");
  }
  std::string_view path = filePath;
  // Drops a single trailing slash, so "docs/" is requested as "docs". Working on a view leaves the
  // caller's string unchanged.
  if (path.ends_with('/')) {
    path.remove_suffix(1);
  }
  auto reply = get(repositoryPath(owner, repo) + "/contents/" + base::escapeContentsPath(path),
                   base::encodeQuery({{"ref", ref}}), kAcceptV3, kContentReplyLimit);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  // A decoding failure is stored inside a successful result, so the caller can tell it from a
  // failed request and word the two differently.
  return GitHubFileContent{decodeContent(*reply)};
}

base::Result<std::optional<base::ZonedTime>> GitHubClient::listCommits(const std::string& owner,
                                                                       const std::string& repo,
                                                                       const std::string& filePath,
                                                                       const std::string& branch) {
  // GitHub lists the newest commit first, so a page of one is enough. Its "sha" parameter also
  // takes a branch name; leaving it out selects the default branch.
  std::vector<std::pair<std::string, std::string>> query = {{"path", filePath}, {"per_page", "1"}};
  if (!branch.empty()) {
    query.emplace_back("sha", branch);
  }
  auto reply = get(repositoryPath(owner, repo) + "/commits", base::encodeQuery(std::move(query)),
                   kAcceptV3, kReplyLimit);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  // A successful result may still be empty when no usable date was found. Only a failed request or
  // an undecodable reply is an error here.
  return firstCommitDate(reply->body());
}

}  // namespace kbpush::sources
