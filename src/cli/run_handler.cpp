/*
 * Turns the parsed flags into a sequence of uploads. runHandler checks the required flags, settles
 * one base URL, then gives each non-blank entry of the comma-separated path list its own Config
 * and uploader, one after another. A repository that fails is logged and remembered while the rest
 * still run, and the final status is an error if any failed. The functions before it supply the
 * outside calls it makes through RunDependencies.
 */
#include "cli/run_handler.h"

#include <chrono>

#include "base/http.h"
#include "base/log.h"
#include "base/quoting.h"
#include "base/strings.h"
#include "base/url.h"
#include "cli/create_uploader.h"
#include "knowledge/client.h"

namespace kbpush::cli {

namespace {

constexpr std::chrono::seconds kAccountLookupLimit{30};

// The base URL and path come as arguments because runHandler has settled them: flags may hold an
// empty URL and still holds the whole list of paths.
sources::Config configFor(const RootFlags& flags, const std::string& baseURL,
                          std::string repositoryPath) {
  sources::Config config;
  config.Platform = flags.platform;
  config.GitLabToken = flags.gitlabToken;
  config.GitHubToken = flags.githubToken;
  config.VelmoraToken = flags.velmoraToken;
  config.KnowledgeAPIBaseURL = baseURL;
  config.RepositoryPath = std::move(repositoryPath);
  config.GitLabBaseURL = flags.gitlabURL;
  config.GitHubBaseURL = flags.githubURL;
  config.SourceBaseURI = flags.sourceBaseURI;
  config.Branch = flags.branch;
  config.Clean = flags.clean;
  return config;
}

}  // namespace

base::Result<sources::HostedFetch> hostedFetchFrom(
    const std::function<std::optional<std::string>(std::string_view)>& lookUp) {
  auto mode = sources::parseFetchMode(lookUp("KBPUSH_FETCH"));
  if (!mode) {
    return std::unexpected(mode.error());
  }
  return sources::HostedFetch{.mode = *mode, .cacheDir = lookUp("KBPUSH_CACHE_DIR").value_or("")};
}

RunDependencies defaultRunDependencies(std::string accountAPIURL,
                                       base::Result<sources::HostedFetch> fetch) {
  RunDependencies deps;
  deps.lookupBaseURL = [accountAPIURL](const std::string& token) -> base::Result<std::string> {
    // The process-wide client has no limit of its own; the deadline alone
    // bounds the lookup.
    base::HttpClient client;
    // Computed inside the lambda, so the limit runs from the lookup and not from the wiring.
    auto deadline = std::chrono::steady_clock::now() + kAccountLookupLimit;
    return knowledge::fetchDefaultKnowledgeAPIBaseURL(deadline, client, token, accountAPIURL);
  };
  // Unsupported, it stops a hosted run before any uploader is made.
  deps.createUploader = [hosted = fetch.value_or(sources::HostedFetch{})](
                            sources::Config config, sources::BucketClearance& clearance) {
    return CreateUploader(std::move(config), clearance, hosted);
  };
  // Moved only after the lambda above has taken its copy; an error, if there is one, is kept here
  // for runHandler to return.
  deps.fetch = std::move(fetch);
  return deps;
}

base::Status runHandler(const RootFlags& flags, const RunDependencies& deps) {
  if (flags.velmoraToken.empty()) {
    return base::fail("velmora-token is required");
  }
  if (flags.repositoryPath.empty()) {
    return base::fail("repository-path is required");
  }
  // Only an empty name is refused here; with the default wiring an unknown one fails later in
  // CreateUploader, once per repository.
  if (flags.platform.empty()) {
    return base::fail("platform is required (gitlab, github, or local)");
  }
  // The local platform reads through git whatever KBPUSH_FETCH says.
  if (const std::string platform = base::toLowerSimple(flags.platform);
      !deps.fetch && (platform == "github" || platform == "gitlab")) {
    return std::unexpected(deps.fetch.error());
  }

  std::string baseURL = flags.knowledgeAPIURL;
  if (baseURL.empty()) {
    auto looked = deps.lookupBaseURL(flags.velmoraToken);
    if (!looked) {
      return base::failWrap("failed to determine default knowledge-api-url", looked.error());
    }
    baseURL = std::move(*looked);
  }
  KB_LOG("Using Knowledge API base URL: {}", base::redactURL(baseURL));

  // Blank entries are skipped below but still count: "a,,b" gives a total of 3, is logged as 1 of
  // 3 and 3 of 3, and one failure reads "1 out of 3".
  const std::vector<std::string> pieces = base::splitKeepEmpty(flags.repositoryPath, ',');
  const size_t total = pieces.size();
  int successCount = 0;
  std::vector<std::string> failedRepos;
  // Lives outside the loop so that the uploaders of one run share a single record.
  sources::BucketClearance clearance;

  for (size_t position = 1; position <= total; ++position) {
    std::string path(base::trimSpace(pieces[position - 1]));
    if (path.empty()) {
      continue;
    }
    KB_LOG("Processing repository {} of {}: {}", position, total, path);
    auto uploader = deps.createUploader(configFor(flags, baseURL, path), clearance);
    if (!uploader) {
      KB_LOG("Error creating uploader for repository {}: {}", path, uploader.error().message());
      failedRepos.push_back(path);
      continue;
    }
    auto outcome = (*uploader)->Run();
    // Destroys the uploader now and not at the end of the iteration, so its destructor has
    // finished before the outcome is logged.
    uploader->reset();
    if (!outcome) {
      KB_LOG("Error processing repository {}: {}", path, outcome.error().message());
      failedRepos.push_back(path);
    } else {
      KB_LOG("Successfully processed repository: {}", path);
      ++successCount;
    }
  }

  KB_LOG("Processing complete. Successfully processed: {} repositories", successCount);
  if (failedRepos.empty()) {
    return {};
  }
  KB_LOG("Failed to process {} repositories: {}", failedRepos.size(),
         base::formatList(failedRepos));
  return base::failf("failed to process {} out of {} repositories", failedRepos.size(), total);
}

}  // namespace kbpush::cli
