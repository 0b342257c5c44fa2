// The directory walk of the hosted sources: depth first in the order of the
// listings, like a recursion over the subdirectories, but with the open
// directories on a stack of our own, so a deeply nested tree cannot exhaust
// the call stack. A frame keeps its directory's unvisited entries and where
// its path ends in the one path of the walk, so memory grows with the depth
// and the listings held, not with the square of the depth.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kbpush::sources {

// One entry of a directory listing as a source reads it.
struct RemoteEntry {
  std::string name{};  // its name in the directory, or its whole path (see EntryNames)
  std::string type{};  // "blob", "tree", anything else is logged and passed over
  std::string id{};    // the directory's own id where listings are asked by id
};

// How a listing names its entries.
enum class EntryNames {
  kInDirectory,  // by the name below the directory (GitHub's trees)
  kWholePath,    // by the whole path from the root (GitLab's listing)
};

// How a listing names the directory it lists.
enum class DirectoryKeys {
  kById,    // by the id of its entry; the walk refuses one without (GitHub's tree SHA)
  kByPath,  // by its path; ids are not used (GitLab)
};

// No real repository comes near this: git itself refuses trees nested a few
// thousand levels deep. A deeper branch is refused where it crosses it.
inline constexpr std::size_t kMaxTreeDepth = 4096;

struct RemoteWalk {
  EntryNames names = EntryNames::kInDirectory;
  DirectoryKeys keys = DirectoryKeys::kById;
  // Lists one directory: its path (empty at the root) and id.
  std::function<base::Result<std::vector<RemoteEntry>>(const std::string& path,
                                                       const std::string& id)>
      list{};
  // Uploads one file; a failure is logged and the walk goes on.
  std::function<base::Status(const std::string& path)> processFile{};
};

// Lists the directory at path (usually the root) and walks everything below
// it. Only a failure to list that first directory is returned; a file or a
// subdirectory that fails is logged and passed over, as is a subdirectory
// that would contain itself, has an empty name, is not below the directory
// that lists it, or lies deeper than kMaxTreeDepth.
base::Status walkRemoteTree(const RemoteWalk& walk, const std::string& path, const std::string& id);

}  // namespace kbpush::sources
