#include "cli/create_uploader.h"

#include "base/strings.h"
#include "sources/local.h"

namespace kbpush::cli {

base::Result<std::unique_ptr<sources::RepositoryUploader>> CreateUploader(
    sources::Config config, knowledge::BucketClearance& clearance) {
  using Uploader = std::unique_ptr<sources::RepositoryUploader>;
  if (config.KnowledgeAPIBaseURL.empty()) {
    return base::fail("knowledge-api-url is required");
  }
  const std::string platform = base::toLowerSimple(config.Platform);
  if (platform == "gitlab") {
    if (config.GitLabToken.empty()) {
      return base::fail("gitlab-token is required for GitLab platform");
    }
    return base::fail("the GitLab platform is not available in this build yet");
  }
  if (platform == "github") {
    if (config.GitHubToken.empty()) {
      return base::fail("github-token is required for GitHub platform");
    }
    return base::fail("the GitHub platform is not available in this build yet");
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
