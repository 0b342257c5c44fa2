#include "cli/create_uploader.h"

#include "base/strings.h"
#include "kbpush/build_info.h"
#include "sources/github/github.h"
#include "sources/gitlab/gitlab.h"
#include "sources/local/local.h"

namespace kbpush::cli {

base::Result<std::unique_ptr<sources::RepositoryUploader>> CreateUploader(
    sources::Config config, sources::BucketClearance& clearance,
    const sources::HostedFetch& fetch) {
  using Uploader = std::unique_ptr<sources::RepositoryUploader>;
  if (config.KnowledgeAPIBaseURL.empty()) {
    return base::fail("knowledge-api-url is required");
  }
  const std::string platform = base::toLowerSimple(config.Platform);
  if (platform == "gitlab") {
    if (config.GitLabToken.empty()) {
      return base::fail("gitlab-token is required for GitLab platform");
    }
    auto uploader = sources::NewGitLabUploader(
        std::move(config), clearance,
        sources::GitLabSettings{.publicURL = build::kGitLabURL,
                                .userAgent = std::string("kbpush/") + build::kVersion,
                                .fetch = fetch});
    if (!uploader) {
      return std::unexpected(uploader.error());
    }
    return Uploader(std::move(*uploader));
  }
  if (platform == "github") {
    if (config.GitHubToken.empty()) {
      return base::fail("github-token is required for GitHub platform");
    }
    auto uploader = sources::NewGitHubUploader(
        std::move(config), clearance,
        sources::GitHubSettings{.publicAPIRoot = build::kGitHubAPIURL,
                                .userAgent = std::string("kbpush/") + build::kVersion,
                                .fetch = fetch});
    if (!uploader) {
      return std::unexpected(uploader.error());
    }
    return Uploader(std::move(*uploader));
  }
  if (platform == "local") {
    auto uploader = sources::NewLocalUploader(std::move(config), clearance);
    if (!uploader) {
      return std::unexpected(uploader.error());
    }
    return Uploader(std::move(*uploader));
  }
  return base::failf("unsupported platform: {} (supported: gitlab, github, local)",
                     config.Platform);
}

}  // namespace kbpush::cli
