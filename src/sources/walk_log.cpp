/*
 * Formats the log lines of a walk; the functions return nothing, so whether to go on after a
 * failure stays with the caller.
 */
#include "sources/walk_log.h"

#include "base/log.h"
#include "base/strings.h"

namespace kbpush::sources {

using base::escapeControls;

void logSkippingFile(std::string_view filePath) {
  KB_LOG("Skipping file: {}", escapeControls(filePath));
}

void logFailedFile(std::string_view filePath, const base::Error& error) {
  KB_LOG("Failed to process file {}: {}", escapeControls(filePath), error.message());
}

void logFailedDirectory(std::string_view directoryPath, const base::Error& error) {
  KB_LOG("Failed to traverse directory {}: {}", escapeControls(directoryPath), error.message());
}

void logUnknownItemType(std::string_view type, std::string_view path) {
  // The type is escaped like the path, since it too is text from a listing and can hold anything.
  KB_LOG("Unknown item type '{}' for path: {}", escapeControls(type), escapeControls(path));
}

}  // namespace kbpush::sources
