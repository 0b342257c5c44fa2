// The steps and log lines every source's walk shares: the --clean step before
// it, and the lines for a file left out, a file or directory that failed, and
// an entry that is neither. Paths come from repositories, so their control
// characters are written escaped and a file name cannot forge a log line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sources/bucket_clearance.h"

namespace kbpush::sources {

// Calls clear() when clean is set and this run has not cleared yet; logs why
// it does not otherwise. The bucket is emptied at most once per run: with
// several repositories, clearing again before each one would delete what the
// run has just uploaded for the others. A failed clear is returned wrapped
// and leaves the next repository to try again.
base::Status clearIfRequested(bool clean, BucketClearance& clearance,
                              const std::string& projectName,
                              const std::function<base::Status()>& clear);

void logSkippingFile(std::string_view filePath);
void logFailedFile(std::string_view filePath, const base::Error& error);
void logFailedDirectory(std::string_view directoryPath, const base::Error& error);
void logUnknownItemType(std::string_view type, std::string_view path);

}  // namespace kbpush::sources
