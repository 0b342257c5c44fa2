// The --clean step and what it remembers for one run: whether the knowledge
// bucket has been cleared, so that with several repositories a later one does
// not delete what an earlier one has just uploaded. Owned by the run handler
// and lent to each source.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace kbpush::sources {

class BucketClearance {
 public:
  bool done() const { return done_; }
  // Only a clear that the service confirmed counts; a failed one leaves the
  // next repository to try again.
  void markDone() { done_ = true; }

 private:
  bool done_ = false;
};

// Calls clear() when clean is set and this run has not cleared yet; logs why
// it does not otherwise. The bucket is emptied at most once per run: with
// several repositories, clearing again before each one would delete what the
// run has just uploaded for the others. A failed clear is returned wrapped
// and leaves the next repository to try again.
base::Status clearIfRequested(bool clean, BucketClearance& clearance,
                              const std::string& projectName,
                              const std::function<base::Status()>& clear);

}  // namespace kbpush::sources
