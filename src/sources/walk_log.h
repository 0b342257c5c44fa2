// The log lines every source's walk shares: for a file left out, a file or
// directory that failed, and an entry that is neither. Paths come from
// repositories, so their control characters are written escaped and a file
// name cannot forge a log line.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kbpush::sources {

void logSkippingFile(std::string_view filePath);
void logFailedFile(std::string_view filePath, const base::Error& error);
void logFailedDirectory(std::string_view directoryPath, const base::Error& error);
void logUnknownItemType(std::string_view type, std::string_view path);

}  // namespace kbpush::sources
