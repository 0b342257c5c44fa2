// Picks the repository source for a platform name and builds it.
#pragma once

#include <memory>

#include "base/error.h"
#include "sources/bucket_clearance.h"
#include "sources/hosted_fetch.h"
#include "sources/repository.h"

namespace kbpush::cli {

// The platform is matched without regard to case; the Config reaches the
// source unchanged. The clearance is the run's record of whether the
// knowledge bucket has already been cleared. fetch says how GitHub and
// GitLab repositories are read; the local platform has no other way.
base::Result<std::unique_ptr<sources::RepositoryUploader>> CreateUploader(
    sources::Config config, sources::BucketClearance& clearance,
    const sources::HostedFetch& fetch = {});

}  // namespace kbpush::cli
