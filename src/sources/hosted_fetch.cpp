/*
 * Maps a setting's text to one of two fetch modes by exact, case-sensitive match; any other text
 * is quoted, with control characters escaped, in the error.
 */
#include "sources/hosted_fetch.h"

#include "base/strings.h"

namespace kbpush::sources {

base::Result<FetchMode> parseFetchMode(const std::optional<std::string>& value) {
  if (!value || value->empty() || *value == "api") {
    return FetchMode::kAPI;
  }
  if (*value == "git") {
    return FetchMode::kGit;
  }
  return base::failf("unsupported KBPUSH_FETCH value \"{}\" (supported: api, git)",
                     base::escapeControls(*value));
}

}  // namespace kbpush::sources
