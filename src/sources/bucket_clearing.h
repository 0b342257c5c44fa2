// The --clean step every source takes before its walk. The bucket is emptied
// at most once per run: with several repositories, clearing again before
// each one would delete what the run has just uploaded for the others.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "knowledge/bucket_clearance.h"

namespace kbpush::sources {

// Calls clear() when clean is set and this run has not cleared yet; logs why
// it does not otherwise. A failed clear is returned wrapped and leaves the
// next repository to try again.
base::Status clearIfRequested(bool clean, knowledge::BucketClearance& clearance,
                              const std::string& projectName,
                              const std::function<base::Status()>& clear);

}  // namespace kbpush::sources
