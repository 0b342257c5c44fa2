// Remembers, for one run, whether the knowledge bucket has been cleared, so
// that with several repositories a later one does not delete what an earlier
// one has just uploaded. Owned by the run handler and lent to each source.
#pragma once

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

}  // namespace kbpush::sources
