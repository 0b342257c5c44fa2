/*
 * Checks the settings, then finds the platform in a constant table whose rows pair a name with the
 * token it requires and a function that builds its source. The row's function receives the whole
 * Config, and asUploader turns its typed result into the common interface. Missing settings and
 * unknown names come back as error results.
 */
#include "cli/create_uploader.h"

#include <string_view>

#include "base/strings.h"
#include "kbpush/build_info.h"
#include "sources/github/github.h"
#include "sources/gitlab/gitlab.h"
#include "sources/local/local.h"

namespace kbpush::cli {

namespace {

using Uploader = std::unique_ptr<sources::RepositoryUploader>;
using Made = base::Result<Uploader>;

// Lets the table rows share one return type: the concrete pointer is moved into a base pointer,
// and an error passes through unchanged.
template <typename Source>
Made asUploader(base::Result<std::unique_ptr<Source>> made) {
  if (!made) {
    return std::unexpected(made.error());
  }
  return Uploader(std::move(*made));
}

std::string userAgent() {
  return std::string("kbpush/") + build::kVersion;
}

struct Platform {
  std::string_view name;
  // The token the platform cannot do without, and what its absence says;
  // none for a platform that needs no token of its own.
  std::string sources::Config::*token;
  std::string_view tokenMissing;
  // A plain function pointer, so the lambdas in the table can capture nothing and get what they
  // need through these parameters.
  Made (*make)(sources::Config, sources::BucketClearance&, const sources::HostedFetch&);
};

// Names must be lower case, because only the caller's spelling is lowered before the comparison:
// "GitLab" becomes "gitlab" and matches the first row.
const Platform kPlatforms[] = {
    {"gitlab", &sources::Config::GitLabToken, "gitlab-token is required for GitLab platform",
     [](sources::Config config, sources::BucketClearance& clearance,
        const sources::HostedFetch& fetch) {
       return asUploader(sources::NewGitLabUploader(
           std::move(config), clearance,
           sources::GitLabSettings{
               .publicURL = build::kGitLabURL, .userAgent = userAgent(), .fetch = fetch}));
     }},
    {"github", &sources::Config::GitHubToken, "github-token is required for GitHub platform",
     [](sources::Config config, sources::BucketClearance& clearance,
        const sources::HostedFetch& fetch) {
       return asUploader(sources::NewGitHubUploader(
           std::move(config), clearance,
           sources::GitHubSettings{
               .publicAPIRoot = build::kGitHubAPIURL, .userAgent = userAgent(), .fetch = fetch}));
     }},
    {"local", nullptr, "",
     [](sources::Config config, sources::BucketClearance& clearance, const sources::HostedFetch&) {
       return asUploader(sources::NewLocalUploader(std::move(config), clearance));
     }},
};

}  // namespace

base::Result<std::unique_ptr<sources::RepositoryUploader>> CreateUploader(
    sources::Config config, sources::BucketClearance& clearance,
    const sources::HostedFetch& fetch) {
  if (config.KnowledgeAPIBaseURL.empty()) {
    return base::fail("knowledge-api-url is required");
  }
  const std::string platform = base::toLowerSimple(config.Platform);
  for (const Platform& known : kPlatforms) {
    if (platform != known.name) {
      continue;
    }
    // The null test must come first: the local row has no member pointer to follow.
    if (known.token != nullptr && (config.*known.token).empty()) {
      return base::fail(std::string(known.tokenMissing));
    }
    return known.make(std::move(config), clearance, fetch);
  }
  // Reached only when no row matched, so config has not been moved from and the message can quote
  // the platform as typed.
  return base::failf("unsupported platform: {} (supported: gitlab, github, local)",
                     config.Platform);
}

}  // namespace kbpush::cli
