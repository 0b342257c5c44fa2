// How a hosted repository's files are read: through the REST API, one
// request per directory and two or three per file, or through git, one
// clone of the branch. Chosen by KBPUSH_FETCH; KBPUSH_CACHE_DIR keeps the
// clone between runs.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace kbpush::sources {

enum class FetchMode { kAPI, kGit };

struct HostedFetch {
  FetchMode mode = FetchMode::kAPI;
  // Where clones are kept between runs; empty: a temporary directory per
  // repository, removed when the repository ends.
  std::string cacheDir{};
};

// KBPUSH_FETCH's value: unset or empty is the API. Fails with a message
// that names the variable and the values it takes.
base::Result<FetchMode> parseFetchMode(const std::optional<std::string>& value);

}  // namespace kbpush::sources
