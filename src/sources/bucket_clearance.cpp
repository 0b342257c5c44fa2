/*
 * Guards the clear with two checks that return success when they skip, so the returned status
 * alone does not tell a skip from a clear.
 */
#include "sources/bucket_clearance.h"

#include "base/log.h"

namespace kbpush::sources {

base::Status clearIfRequested(bool clean, BucketClearance& clearance,
                              const std::string& projectName,
                              const std::function<base::Status()>& clear) {
  if (!clean) {
    KB_LOG("Skipping knowledge bucket clearing for project: {} (--clean flag not set)",
           projectName);
    return {};
  }
  if (clearance.done()) {
    KB_LOG("Skipping knowledge bucket clearing for project: {} (already cleared in this run)",
           projectName);
    return {};
  }
  if (auto cleared = clear(); !cleared) {
    return base::failWrap("failed to clear knowledge bucket", cleared.error());
  }
  // Set only after clear() succeeds; marked earlier, a failed clear would make later calls skip.
  clearance.markDone();
  return {};
}

}  // namespace kbpush::sources
