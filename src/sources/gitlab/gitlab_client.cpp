#include "sources/gitlab/gitlab_client.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/percent.h"
#include "base/quoting.h"
#include "base/strings.h"
#include "base/url.h"

namespace kbpush::sources {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr int kMaxRetries = 5;
// What a retried reply may cost us before it is dropped.
constexpr std::size_t kRetriedBodyLimit = 4096;
// File replies carry whole files; nothing GitLab serves comes near this.
constexpr std::size_t kFileReplyLimit = std::size_t{1} << 30;
constexpr std::size_t kReplyLimit = std::size_t{64} << 20;
constexpr int kPerPage = 100;
// A million entries in one directory: far beyond any real repository, and
// a stop for a server that would hand out pages forever.
constexpr std::int64_t kMaxPages = 10000;
// No single wait is longer. A reset time or a rate far off means a broken
// reply, and waiting it out would look like a hang; real limits renew
// within the hour.
constexpr auto kLongestWait = std::chrono::hours(1);
// What one request may spend waiting out 429s in all. A reset further off
// fails the request at once, as its last 429 would: hours of silence in a
// CI job cannot be told from a hang.
constexpr nanoseconds kRateLimitedBudget = std::chrono::minutes(15);
// Beyond this depth an error body is not worth spelling out, and the
// recursion that spells it stays well inside the stack.
constexpr int kMaxMessageDepth = 100;

// An explicit list, not the whole 2xx range: a 206, for example, is reported as a failure.
bool isSuccess(long status) {
  return status == 200 || status == 201 || status == 202 || status == 204 || status == 304;
}

// Other 4xx replies would come back the same, so they are reported at once.
bool isRetried(long status) {
  return status == 429 || status >= 500;
}

// Empty text counts as blank too, since the search finds nothing in it.
bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Zero and negative numbers give nullopt just as unreadable text does, so callers have one case to
// handle.
std::optional<std::int64_t> positiveInteger(std::string_view text) {
  const auto value = base::parseNumber<std::int64_t>(text);
  return value && *value > 0 ? value : std::nullopt;
}

// A NaN fails the comparison and is dropped, but an infinity would pass, which is why
// TokenBucket::configure checks for a finite value itself.
std::optional<double> positiveNumber(std::string_view text) {
  const auto value = base::parseNumber<double>(text);
  return value && *value > 0 ? value : std::nullopt;
}

std::string messageOf(const Json& value, int depth) {
  if (depth > kMaxMessageDepth) {
    return "...";
  }
  if (value.is_string()) {
    return value.get<std::string>();
  }
  if (value.is_array()) {
    std::vector<std::string> parts;
    for (const auto& element : value) {
      parts.push_back(messageOf(element, depth + 1));
    }
    return fmt::format("[{}]", fmt::join(parts, ", "));
  }
  if (value.is_object()) {
    std::vector<std::string> parts;
    for (const auto& [key, member] : value.items()) {
      parts.push_back(fmt::format("{{{}: {}}}", key, messageOf(member, depth + 1)));
    }
    std::ranges::sort(parts);
    return fmt::format("{}", fmt::join(parts, ", "));
  }
  return fmt::format("failed to parse unexpected error type: {}", base::jsonKindName(value));
}

// A value as a message may show it: compact JSON, cut short.
std::string shown(const Json& value) {
  std::string text = compactJson(value);
  constexpr std::size_t kShown = 80;
  if (text.size() > kShown) {
    text.resize(kShown);
    text += "...";
  }
  return text;
}

// A null is reported as missing, and a value of another kind is an error that quotes the value;
// nothing falls back to zero, which would pass for an id.
base::Result<std::int64_t> integerField(const base::JsonValue& object, std::string_view key) {
  const auto member = object.find(key);
  if (!member || member->isNull()) {
    return base::failf("reply field \"{}\" is missing", key);
  }
  if (const auto integer = member->integer()) {
    return *integer;
  }
  return base::failf("reply field \"{}\" is not an integer: {}", key, shown(member->toJson()));
}

// The request URL as error messages show it: the path decoded, without the
// query or anything of the user information, and no control characters
// that a file name could bring into a log line.
std::string urlForMessage(std::string_view url) {
  // The query is cut off before parsing. When the rest is no URL there are no parts to pick from,
  // so the whole address goes through redactURL instead.
  auto parsed = base::parseURL(url.substr(0, url.find('?')));
  if (!parsed) {
    return base::escapeControls(base::redactURL(url));
  }
  return base::escapeControls(
      fmt::format("{}://{}{}", parsed->scheme, parsed->hostWithPort(), parsed->path));
}

// Retried replies are read only as far as the connection needs; the last
// one is kept as an error message needs it.
base::BodyPolicy attemptBodyPolicy(bool lastTry, std::size_t successLimit) {
  // On the last try a 429 or 5xx keeps the ordinary policy, because describeFailure will quote its
  // body. On earlier tries that body is thrown away, so it is cut short instead of being read in
  // full.
  auto policy = restBodyPolicy(isSuccess, successLimit);
  if (lastTry) {
    return policy;
  }
  // The lambda owns the policy, as it is called after this function has returned.
  return [policy = std::move(policy)](long status) {
    if (isRetried(status)) {
      return base::BodyLimit{kRetriedBodyLimit, base::BodyLimit::Over::kTruncate};
    }
    return policy(status);
  };
}

// A failure of a reply that came carries its status, so the walk can tell
// it from one where nothing came back.
base::Error replyError(const JsonReply& reply, std::string message) {
  return statusError(std::move(message), reply.status);
}

// Decodes one page as a whole: a single unreadable entry fails the page, so a listing is never
// silently short. A reply without a body counts as a page with no entries.
base::Result<std::vector<GitLabTreeEntry>> decodeTreePage(const JsonReply& reply) {
  if (reply.emptyBody) {
    return std::vector<GitLabTreeEntry>{};
  }
  if (!reply.body().isArray()) {
    return std::unexpected(replyError(
        reply, fmt::format("tree listing is not a list: {}", shown(reply.body().toJson()))));
  }
  std::vector<GitLabTreeEntry> entries;
  static constexpr std::string_view kKeys[] = {"type", "path"};
  base::JsonElements elements(reply.body());
  while (const auto item = elements.next()) {
    GitLabTreeEntry& entry = entries.emplace_back();
    // Keys and targets pair up by position. The pointers are rebuilt for each entry because the
    // next emplace_back may move the vector's elements.
    std::string* const fields[] = {&entry.type, &entry.path};
    if (auto read = base::textFields(*item, kKeys, fields); !read) {
      // The entry is already in the vector, so its size is the entry's number counted from one.
      return std::unexpected(replyError(
          reply, fmt::format("tree entry {}: {}", entries.size(), read.error().message())));
    }
  }
  return entries;
}

}  // namespace

// A path of /gitlab becomes /gitlab/api/v4/, while /api/v4 only gains its slash in the first step
// and then passes the check at the end. The result ends in "/" because get appends request paths
// to it directly.
base::Result<std::string> gitLabAPIRoot(std::string_view baseURL) {
  std::string text(baseURL);
  if (!text.ends_with('/')) {
    text.push_back('/');
  }
  auto parsed = base::parseURL(text);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  // Every request brings its own query, so the address's own ends here.
  std::string root = text.substr(0, text.find_first_of("?#"));
  // Reached when a "?" or "#" follows the host directly: the slash added above went into that part
  // and was cut off with it, so the host still needs one.
  if (parsed->rawPath.empty() && !parsed->host.empty()) {
    root.push_back('/');
  }
  if (!parsed->path.ends_with("api/v4/")) {
    root += "api/v4/";
  }
  return root;
}

// The path docs/a.md becomes docs%2Fa%2Emd. Dots are replaced after the general escaping; done
// before, the percent sign of %2E would itself be escaped.
std::string escapeGitLabPath(std::string_view path) {
  std::string escaped;
  for (const char c : base::escapePathSegment(path)) {
    if (c == '.') {
      escaped += "%2E";
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

// Parsing failures do not escape as exceptions: the body is quoted as it came, so a proxy's HTML
// page still shows up in the error.
std::string gitLabErrorMessage(std::string_view body) {
  Json value;
  try {
    value = Json::parse(body);
  } catch (const std::exception&) {
    return fmt::format("failed to parse unknown error format: {}", body);
  }
  return messageOf(value, 0);
}

nanoseconds retryWait(long status, const std::optional<std::string>& rateLimitReset, int retry,
                      std::chrono::system_clock::time_point now, base::Random& random) {
  if (status != 429) {
    const nanoseconds extra(random.below(nanoseconds(milliseconds(200)).count() + 1));
    return (retry + 1) * (nanoseconds(milliseconds(700)) + extra);
  }
  constexpr nanoseconds kShortest = milliseconds(100);
  nanoseconds wait = kShortest;
  if (!rateLimitReset) {
    wait = kShortest * (std::int64_t{1} << std::clamp(retry, 0, 30));
  } else if (const auto reset = base::parseSaturatedInteger<std::int64_t>(*rateLimitReset);
             reset && *reset > 0) {
    const auto nowSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (*reset - nowSeconds > std::chrono::seconds(kLongestWait).count()) {
      wait = kLongestWait;
    } else {
      wait = std::max(kShortest,
                      std::chrono::system_clock::time_point(std::chrono::seconds(*reset)) - now);
    }
  }
  return std::min<nanoseconds>(wait, kLongestWait) +
         nanoseconds(random.below(nanoseconds(milliseconds(300)).count() + 1));
}

void TokenBucket::configure(const std::optional<std::string>& rateLimitLimit) {
  if (configured_) {
    return;
  }
  // Set before the header is looked at: a first reply without a usable limit leaves the bucket
  // unlimited for good, whatever later replies say.
  configured_ = true;
  const auto perMinute = rateLimitLimit ? positiveNumber(*rateLimitLimit) : std::nullopt;
  if (!perMinute || !std::isfinite(*perMinute)) {
    return;
  }
  const double perSecond = *perMinute / 60;
  // The bucket refills at about two thirds of the allowed rate and holds about a third of a
  // second's worth. A limit of 600 a minute is 10 a second, giving a rate of 6.6 and a burst of 3.
  // The lower bound on the rate keeps the wait for one token within an hour and the division in
  // take away from zero.
  rate_ = std::max(perSecond * 0.66, 1.0 / std::chrono::seconds(kLongestWait).count());
  burst_ = std::max(1.0, std::floor(std::min(perSecond * 0.33, 1e9)));
  limited_ = true;
  // One token is already spent on the request whose reply brought the limit; with a burst of 3,
  // two remain.
  tokens_ = burst_ - 1;
  last_ = clock_.steadyNow();
}

// Credits the time since the last call, up to the burst, then takes one token even if that leaves
// a debt, and sleeps the debt off. At a rate of 6.6 with no tokens left, the balance falls to -1
// and the wait is about 152 ms.
void TokenBucket::take() {
  if (!limited_) {
    return;
  }
  const auto now = clock_.steadyNow();
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(burst_, tokens_ + elapsed * rate_) - 1;
  // Recorded before the sleep, so the time slept counts as refill on the next call and pays back
  // the debt.
  last_ = now;
  if (tokens_ < 0) {
    clock_.sleepFor(
        std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(-tokens_ / rate_)));
  }
}

// The clock and the random source are kept as references, here and in the bucket, so what settings
// points to must not be null and must outlive the client.
GitLabClient::GitLabClient(std::string apiRoot, std::string privateToken,
                           const GitLabSettings& settings)
    : apiRoot_(std::move(apiRoot)),
      privateToken_(std::move(privateToken)),
      clock_(*settings.clock),
      random_(*settings.random),
      http_(base::HttpClientOptions{.connectTimeout = std::chrono::seconds(30),
                                    .tlsHandshakeTimeout = std::chrono::seconds(10),
                                    .userAgent = settings.userAgent}),
      bucket_(*settings.clock) {}

base::Result<JsonReply> GitLabClient::get(std::string_view path,
                                          std::vector<std::pair<std::string, std::string>> query,
                                          std::size_t successLimit) {
  base::HttpRequest request{
      .method = "GET",
      .url = apiRoot_ + std::string(path),
      .headers = {{"PRIVATE-TOKEN", privateToken_}, {"Accept", "application/json"}}};
  if (!query.empty()) {
    request.url += "?" + base::encodeQuery(std::move(query));
  }
  bucket_.take();
  nanoseconds rateLimited{0};
  for (int retry = 0;; ++retry) {
    const bool lastTry = retry == kMaxRetries;
    request.bodyPolicy = attemptBodyPolicy(lastTry, successLimit);
    auto response = http_.send(request);
    if (!response) {
      return std::unexpected(response.error());
    }
    bucket_.configure(response->header("RateLimit-Limit"));
    if (!lastTry && isRetried(response->status)) {
      const nanoseconds wait = retryWait(response->status, response->header("RateLimit-Reset"),
                                         retry, clock_.now(), random_);
      if (response->status == 429 && (rateLimited += wait) > kRateLimitedBudget) {
        return std::unexpected(describeFailure(request.url, *response));
      }
      clock_.sleepFor(wait);
      continue;
    }
    if (!isSuccess(response->status)) {
      return std::unexpected(describeFailure(request.url, *response));
    }
    return decodeJsonReply(std::move(*response), &http_);
  }
}

base::Error GitLabClient::describeFailure(const std::string& url,
                                          const base::HttpResponse& response) const {
  const long status = response.status;
  // A 404 gets a fixed text with neither the address nor the body; callers add what they were
  // looking for.
  if (status == 404) {
    return statusError("404 Not Found", status);
  }
  if (isBlank(response.body)) {
    return statusError(fmt::format("GET {}: {}", urlForMessage(url), status), status);
  }
  return statusError(fmt::format("GET {}: {} {}", urlForMessage(url), status,
                                 gitLabErrorMessage(base::bodyForMessage(response))),
                     status);
}

// A path of group/app is asked for as projects/group%2Fapp. The id in the reply is what the other
// requests take, so a project without one is an error.
base::Result<GitLabProject> GitLabClient::getProject(std::string_view projectPath) {
  auto reply = get("projects/" + escapeGitLabPath(projectPath), {}, kReplyLimit);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  GitLabProject project;
  static constexpr std::string_view kKeys[] = {"name", "path_with_namespace", "default_branch",
                                               "web_url"};
  std::string* const fields[] = {&project.name, &project.pathWithNamespace, &project.defaultBranch,
                                 &project.webURL};
  if (auto read = base::textFields(reply->body(), kKeys, fields); !read) {
    return std::unexpected(replyError(*reply, read.error().message()));
  }
  auto id = integerField(reply->body(), "id");
  if (!id) {
    return std::unexpected(replyError(*reply, id.error().message()));
  }
  project.id = *id;
  return project;
}

// Collects pages until the server says there are no more. Any failure drops what was gathered, so
// the caller gets the complete directory or an error.
base::Result<std::vector<GitLabTreeEntry>> GitLabClient::listTree(std::int64_t projectID,
                                                                  std::string_view path,
                                                                  std::string_view ref) {
  const std::string endpoint = fmt::format("projects/{}/repository/tree", projectID);
  std::vector<GitLabTreeEntry> entries;
  // Paths from all pages so far, so that an entry shifted onto a later page is returned once.
  std::set<std::string> seen;
  std::int64_t page = 1;
  for (;;) {
    // Built afresh for each page because get takes the query over.
    std::vector<std::pair<std::string, std::string>> query = {
        {"per_page", std::to_string(kPerPage)}, {"ref", std::string(ref)}};
    if (!path.empty()) {
      query.emplace_back("path", path);
    }
    // The first page goes without a number, as GitLab's own first page.
    if (page > 1) {
      query.emplace_back("page", std::to_string(page));
    }
    auto reply = get(endpoint, std::move(query), kReplyLimit);
    if (!reply) {
      return std::unexpected(reply.error());
    }
    auto pageEntries = decodeTreePage(*reply);
    if (!pageEntries) {
      return std::unexpected(pageEntries.error());
    }
    // A page may repeat a few entries when the branch moved between pages;
    // one that brings nothing new is a server that ignores the page asked.
    bool anyNew = pageEntries->empty();
    // Moving entries out leaves pageEntries the same length, which the full-page test below relies
    // on. An empty page starts with anyNew true, as it repeats nothing.
    for (auto& entry : *pageEntries) {
      if (seen.insert(entry.path).second) {
        anyNew = true;
        entries.push_back(std::move(entry));
      }
    }
    if (!anyNew) {
      return std::unexpected(
          replyError(*reply, fmt::format("page {} of the listing repeats earlier pages", page)));
    }

    std::int64_t next = 0;
    // The header decides when it is there, and an empty value marks the last page. Without it the
    // page size decides: 250 entries come as 100, 100 and 50, and the short page ends the listing;
    // exactly 200 take a third, empty page.
    if (const auto header = reply->header("X-Next-Page")) {
      if (header->empty()) {
        return entries;
      }
      const auto named = positiveInteger(*header);
      if (!named) {
        return std::unexpected(replyError(
            *reply, fmt::format("X-Next-Page {} is not a page number", base::quote(*header))));
      }
      // Page numbers must rise, which together with the page limit guarantees that the loop ends.
      if (*named <= page) {
        return std::unexpected(replyError(
            *reply, fmt::format("X-Next-Page {} does not come after page {}", *named, page)));
      }
      next = *named;
    } else if (pageEntries->size() == static_cast<std::size_t>(kPerPage)) {
      next = page + 1;
    } else {
      return entries;
    }
    // Page 10000 is still fetched; a page beyond it fails the listing instead of returning part of
    // it.
    if (next > kMaxPages) {
      return std::unexpected(
          replyError(*reply, fmt::format("listing goes on past {} pages", kMaxPages)));
    }
    page = next;
  }
}

base::Result<GitLabFile> GitLabClient::getFile(std::int64_t projectID, std::string_view filePath,
                                               std::string_view ref) {
  auto reply =
      get(fmt::format("projects/{}/repository/files/{}", projectID, escapeGitLabPath(filePath)),
          {{"ref", std::string(ref)}}, kFileReplyLimit);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  GitLabFile file;
  const base::JsonValue& value = reply->body();
  static constexpr std::string_view kKeys[] = {"encoding", "last_commit_id"};
  std::string* const fields[] = {&file.encoding, &file.lastCommitID};
  // These fields have to be read before the base64 step, which overwrites the text they come from.
  if (auto read = base::textFields(value, kKeys, fields); !read) {
    return std::unexpected(replyError(*reply, read.error().message()));
  }
  // The content is the one large member: read in place, never copied as
  // its text, and base64 is decoded over the reply, which becomes the bytes.
  const auto content = value.find("content");
  // A reply without content is accepted and gives a file with no bytes, whatever its encoding
  // says.
  if (!content || content->isNull()) {
    return file;
  }
  if (!content->isString()) {
    // textField is called just for its error, so a wrong kind is worded as it is for the other
    // fields.
    return std::unexpected(replyError(*reply, base::textField(value, "content").error().message()));
  }
  // Any other encoding, an empty one included, is taken to mean that the text is the content.
  if (file.encoding != "base64") {
    file.content = content->text();
    return file;
  }
  // Takes over the reply's text, so value and content must not be used after this call.
  auto decoded = base::decodeBase64LinesInPlace(std::move(reply->text()), *content);
  if (decoded) {
    file.content = std::move(*decoded);
  } else {
    // Kept in the file instead of failing the call, so the caller can tell bad content from a
    // failed request.
    file.decodeError = std::move(decoded.error());
  }
  return file;
}

// Has three outcomes: an error when the request or the reply is bad, nullopt when the date is
// empty, and otherwise the parsed time.
base::Result<std::optional<base::ZonedTime>> GitLabClient::getCommitDate(std::int64_t projectID,
                                                                         std::string_view sha) {
  auto reply =
      get(fmt::format("projects/{}/repository/commits/{}", projectID, base::escapePathSegment(sha)),
          {}, kReplyLimit);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  auto text = base::textField(reply->body(), "committed_date");
  if (!text) {
    return std::unexpected(replyError(*reply, text.error().message()));
  }
  if (text->empty()) {
    return std::optional<base::ZonedTime>();
  }
  const auto date = base::parseRFC3339(*text);
  // A date that is present but malformed is an error, not nullopt, so the two stay distinguishable
  // for the caller.
  if (!date) {
    return std::unexpected(replyError(
        *reply, fmt::format("reply field \"committed_date\" is no time: {}", base::quote(*text))));
  }
  return std::optional<base::ZonedTime>(*date);
}

}  // namespace kbpush::sources
