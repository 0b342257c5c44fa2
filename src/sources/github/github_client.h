// The GitHub REST client: the API root of the public service or of a GitHub
// Enterprise Server, the headers and escaping of the six requests the GitHub
// source sends, GitHub's error texts, and the rate limits it remembers
// between requests so that a spent limit is not spent further.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/http.h"
#include "base/time.h"
#include "sources/hosted_fetch.h"
#include "sources/rest.h"

namespace kbpush::sources {

using SystemTime = std::chrono::system_clock::time_point;

// What the build and the tests decide for the client: the public API root
// (ends with "/"), the User-Agent, and the clock the rate limits are read by.
struct GitHubSettings {
  std::string publicAPIRoot{};
  std::string userAgent{};
  base::Clock* clock = &base::systemClock();
  HostedFetch fetch{};
};

// The API root of a GitHub Enterprise Server: the address with "api/v3/"
// appended to its path, unless it already names the API. Fails with the URL
// parser's error when baseURL is not a URL.
base::Result<std::string> enterpriseAPIRoot(std::string_view baseURL);

// "[rate reset in 5s]", "[rate reset in 1m05s]", or "[rate limit was reset
// 3s ago]" once the reset lies behind; whole seconds, rounded.
std::string formatRateReset(std::chrono::system_clock::duration untilReset);

// Whether a reply said to slow down: a secondary limit holds for a while
// even with requests to spare.
enum class SecondaryLimit { kNotHit, kHit };

// Why GitHub did not accept a request, as the client reports it.
struct GitHubFailure {
  base::Error error;
  SecondaryLimit secondaryLimit = SecondaryLimit::kNotHit;
};

// The error for a reply outside 200-299, or a 202. The URL is shown with
// any password masked; now dates the rate-limit note.
GitHubFailure describeGitHubFailure(std::string_view method, std::string_view url,
                                    const base::HttpResponse& response, SystemTime now);

// What GitHub said of its limits in the latest reply, and how long a
// secondary limit still holds. Requests are refused while a limit holds,
// since each one sent then only prolongs the block.
class GitHubRateLimits {
 public:
  // The error for a request that must not be sent now; nullopt to send it.
  std::optional<base::Error> refusal(std::string_view method, std::string_view url,
                                     SystemTime now) const;
  // Takes in every reply's rate headers; a secondary-limit reply also
  // starts the wait it names.
  void observe(const base::HttpResponse& response, SecondaryLimit secondaryLimit, SystemTime now);

 private:
  std::optional<long long> limit_;
  std::optional<long long> remaining_;
  std::optional<SystemTime> reset_;
  std::optional<SystemTime> secondaryUntil_;
};

// What the repository request tells of it.
struct GitHubRepository {
  std::string name;
  std::string fullName;
  std::string defaultBranch;
  std::string htmlURL;
};

struct GitHubTreeEntry {
  std::string path;
  std::string type;
  std::string sha;
};

// A content reply. The request can succeed while what came back cannot be
// read as a file's bytes (a directory's listing, an encoding not read here),
// which is a failure of its own.
struct GitHubFileContent {
  base::Result<std::string> bytes;
};

class GitHubClient {
 public:
  GitHubClient(std::string token, std::string apiRoot, const GitHubSettings& settings);

  const std::string& apiRoot() const { return apiRoot_; }

  // cloneURL, when given, also gets the reply's "clone_url".
  base::Result<GitHubRepository> getRepository(const std::string& owner, const std::string& repo,
                                               std::string* cloneURL = nullptr);
  // The SHA of the commit the branch points at. branch without
  // "refs/heads/"; each of its "/"-separated parts is escaped on its own.
  base::Result<std::string> getRef(const std::string& owner, const std::string& repo,
                                   const std::string& branch);
  // The SHA of the commit's tree.
  base::Result<std::string> getCommit(const std::string& owner, const std::string& repo,
                                      const std::string& sha);
  base::Result<std::vector<GitHubTreeEntry>> getTree(const std::string& owner,
                                                     const std::string& repo,
                                                     const std::string& sha);
  base::Result<GitHubFileContent> getContents(const std::string& owner, const std::string& repo,
                                              const std::string& filePath, const std::string& ref);
  // The committer date of the newest commit that touched filePath: on
  // branch, or on the default branch when branch is empty. nullopt when the
  // listing names none, or not in the expected shape.
  base::Result<std::optional<base::ZonedTime>> listCommits(const std::string& owner,
                                                           const std::string& repo,
                                                           const std::string& filePath,
                                                           const std::string& branch);

 private:
  base::Result<JsonReply> get(const std::string& relativePath, const std::string& query,
                              std::string_view accept, std::size_t successLimit);

  base::HttpClient http_;
  std::string token_;
  std::string apiRoot_;
  base::Clock& clock_;
  GitHubRateLimits rateLimits_;
};

}  // namespace kbpush::sources
