// The root command's work: validate the settings, settle the Knowledge API
// base URL, and run every repository of the list through its uploader.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "cli/root_flags.h"
#include "sources/bucket_clearance.h"
#include "sources/repository.h"

namespace kbpush::cli {

// What the run handler reaches outside itself; tests replace these.
struct RunDependencies {
  // Looks up the account's document server URL (bounded by its own deadline).
  std::function<base::Result<std::string>(const std::string& velmoraToken)> lookupBaseURL;
  std::function<base::Result<std::unique_ptr<sources::RepositoryUploader>>(
      sources::Config, sources::BucketClearance&)>
      createUploader;
};

// The production wiring: the account lookup against accountAPIURL with a
// 30-second deadline, and CreateUploader.
RunDependencies defaultRunDependencies(std::string accountAPIURL);

base::Status runHandler(const RootFlags& flags, const RunDependencies& deps);

}  // namespace kbpush::cli
