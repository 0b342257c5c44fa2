// The root command's work: validate the settings, settle the Knowledge API
// base URL, and run every repository of the list through its uploader.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/root_flags.h"
#include "sources/bucket_clearance.h"
#include "sources/hosted_fetch.h"
#include "sources/repository.h"

namespace kbpush::cli {

// What the run handler reaches outside itself; tests replace these.
struct RunDependencies {
  // Looks up the account's document server URL (bounded by its own deadline).
  std::function<base::Result<std::string>(const std::string& velmoraToken)> lookupBaseURL;
  std::function<base::Result<std::unique_ptr<sources::RepositoryUploader>>(
      sources::Config, sources::BucketClearance&)>
      createUploader;
  // How hosted repositories are read, from KBPUSH_FETCH and KBPUSH_CACHE_DIR;
  // an unsupported KBPUSH_FETCH fails a GitHub or GitLab run before any
  // request.
  base::Result<sources::HostedFetch> fetch = sources::HostedFetch{};
};

// KBPUSH_FETCH and KBPUSH_CACHE_DIR, as lookUp finds them.
base::Result<sources::HostedFetch> hostedFetchFrom(
    const std::function<std::optional<std::string>(std::string_view)>& lookUp);

// The production wiring: the account lookup against accountAPIURL with a
// 30-second deadline, and CreateUploader reading hosted repositories as
// fetch says.
RunDependencies defaultRunDependencies(std::string accountAPIURL,
                                       base::Result<sources::HostedFetch> fetch = {});

base::Status runHandler(const RootFlags& flags, const RunDependencies& deps);

}  // namespace kbpush::cli
