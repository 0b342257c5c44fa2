// The GitLab REST API v4 as the GitLab source reads it: the API root, the
// requests with their headers and escaping, the error texts built from
// GitLab's replies, and the client's own retries and rate limiting. Time and
// chance come in from outside, so waits are checked without being waited.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/http.h"
#include "base/time.h"
#include "sources/hosted_fetch.h"
#include "sources/rest.h"

namespace kbpush::sources {

// The API root for a GitLab server address: a server without a path gets
// /api/v4/, one with a path gets it below that path, one whose path already
// ends in api/v4 only gains the final "/". Fails with the URL parser's error.
base::Result<std::string> gitLabAPIRoot(std::string_view baseURL);

// A project or file path as one path segment. GitLab would read a dot as
// the start of a format suffix (".json"), so dots are escaped as well.
std::string escapeGitLabPath(std::string_view path);

// The text GitLab's error body stands for: strings as they are, lists and
// objects member by member, anything that is not JSON said to be so.
std::string gitLabErrorMessage(std::string_view body);

// The wait before retry `retry` (0 for the first) of a request whose reply
// had `status`; `rateLimitReset` is that reply's RateLimit-Reset header.
std::chrono::nanoseconds retryWait(long status, const std::optional<std::string>& rateLimitReset,
                                   int retry, std::chrono::system_clock::time_point now,
                                   base::Random& random);

// Spaces requests as the server's RateLimit-Limit asks. Unlimited until the
// first reply configures it; that reply alone decides, for the client's life.
class TokenBucket {
 public:
  explicit TokenBucket(base::Clock& clock) : clock_(clock) {}

  // Waits until a token is granted; at once while unlimited.
  void take();
  // Only the first call counts; it also pays for the request just answered.
  void configure(const std::optional<std::string>& rateLimitLimit);

  bool limited() const { return limited_; }
  double tokensPerSecond() const { return rate_; }
  double burst() const { return burst_; }

 private:
  base::Clock& clock_;
  bool configured_ = false;
  bool limited_ = false;
  double rate_ = 0;
  double burst_ = 0;
  double tokens_ = 0;  // below zero while a granted token is still being waited for
  std::chrono::steady_clock::time_point last_{};
};

// What the build and the tests decide for the client: the public server's
// address, the User-Agent, and the clock and chance its waits are made of.
struct GitLabSettings {
  std::string publicURL{};
  std::string userAgent{};
  base::Clock* clock = &base::systemClock();
  base::Random* random = &base::systemRandom();
  HostedFetch fetch{};
};

struct GitLabProject {
  std::int64_t id = 0;
  std::string name;
  std::string pathWithNamespace;
  std::string defaultBranch;
  std::string webURL;
};

struct GitLabTreeEntry {
  std::string type;
  std::string path;
};

struct GitLabFile {
  std::string encoding;
  // The file's bytes: "content" as sent, or decoded when "encoding" is
  // base64.
  std::string content;
  std::string lastCommitID;
  // Why base64 content could not be decoded; the reply itself was read.
  std::optional<base::Error> decodeError;
};

class GitLabClient {
 public:
  GitLabClient(std::string apiRoot, std::string privateToken, const GitLabSettings& settings);

  // cloneURL, when given, also gets the reply's "http_url_to_repo".
  base::Result<GitLabProject> getProject(std::string_view projectPath,
                                         std::string* cloneURL = nullptr);
  const std::string& apiRoot() const { return apiRoot_; }
  // Every entry of one directory (empty path: the root), all pages of it.
  // A failure after a reply came carries that reply's status.
  base::Result<std::vector<GitLabTreeEntry>> listTree(std::int64_t projectID, std::string_view path,
                                                      std::string_view ref);
  base::Result<GitLabFile> getFile(std::int64_t projectID, std::string_view filePath,
                                   std::string_view ref);
  // The commit's "committed_date"; nullopt when the reply has none.
  base::Result<std::optional<base::ZonedTime>> getCommitDate(std::int64_t projectID,
                                                             std::string_view sha);

  // One GET below the API root: the bucket's token first, then the request
  // and its retries. `path` is already escaped.
  base::Result<JsonReply> get(std::string_view path,
                              std::vector<std::pair<std::string, std::string>> query,
                              std::size_t successLimit);

  const TokenBucket& bucket() const { return bucket_; }

 private:
  base::Error describeFailure(const std::string& url, const base::HttpResponse& response) const;

  std::string apiRoot_;
  std::string privateToken_;
  base::Clock& clock_;
  base::Random& random_;
  base::HttpClient http_;
  TokenBucket bucket_;
};

}  // namespace kbpush::sources
