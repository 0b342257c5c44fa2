#include "sources/remote_walk.h"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/quoting.h"
#include "sources/walk_log.h"

namespace kbpush::sources {

namespace {

struct Entry {
  RemoteEntry entry;
  // The name is the whole path as the listing gave it, since it does not lie
  // below the directory listed.
  bool whole = false;
};

struct Frame {
  std::string id;
  std::vector<Entry> entries;
  std::size_t next = 0;
  std::size_t parentEnd = 0;  // where the parent's path ends in the walk's path
};

std::string joinPath(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : directory + "/" + name;
}

// Entries named by their whole path keep only what lies below the directory,
// so an open directory holds its entries' names and not copies of its path.
std::vector<Entry> takeEntries(std::vector<RemoteEntry> listed, EntryNames names,
                               const std::string& directory) {
  std::vector<Entry> entries;
  entries.reserve(listed.size());
  for (RemoteEntry& item : listed) {
    Entry entry{std::move(item)};
    if (names == EntryNames::kWholePath && !directory.empty()) {
      std::string& name = entry.entry.name;
      if (name.size() > directory.size() + 1 && name.starts_with(directory) &&
          name[directory.size()] == '/') {
        name.erase(0, directory.size() + 1);
      } else {
        entry.whole = true;
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

base::Status walkRemoteTree(const RemoteWalk& walk, const std::string& path,
                            const std::string& id) {
  auto top = walk.list(path, id);
  if (!top) {
    return std::unexpected(top.error());
  }
  std::string current = path;
  std::vector<Frame> open;
  open.push_back({id, takeEntries(std::move(*top), walk.names, current), 0, 0});
  // The ids of the open directories, for a tree that names one of them again.
  std::unordered_set<std::string> openIds;
  if (walk.keys == DirectoryKeys::kById) {
    openIds.insert(id);
  }

  while (!open.empty()) {
    Frame& directory = open.back();
    if (directory.next == directory.entries.size()) {
      current.resize(directory.parentEnd);
      openIds.erase(directory.id);
      open.pop_back();
      continue;
    }
    Entry item = std::move(directory.entries[directory.next++]);
    const RemoteEntry& entry = item.entry;
    const std::string entryPath = item.whole ? entry.name : joinPath(current, entry.name);

    if (entry.type == "blob") {
      // A file without a name would be asked for as its directory (or as
      // nothing at all); like a nameless directory it is no entry to walk.
      if (entry.name.empty()) {
        logFailedDirectory(entryPath, base::Error("tree entry has an empty path"));
        continue;
      }
      if (auto done = walk.processFile(entryPath); !done) {
        logFailedFile(entryPath, done.error());
      }
      continue;
    }
    if (entry.type != "tree") {
      logUnknownItemType(entry.type, entryPath);
      continue;
    }

    // An empty id would name the root again and restart the walk.
    if (walk.keys == DirectoryKeys::kById && entry.id.empty()) {
      logFailedDirectory(entryPath, base::Error("tree entry has no SHA"));
      continue;
    }
    if (entry.name.empty()) {
      logFailedDirectory(entryPath, base::Error("tree entry has an empty path"));
      continue;
    }
    // One that is not below the directory listed would walk a directory
    // again, with no end.
    if (item.whole) {
      logFailedDirectory(entryPath, base::Error(fmt::format(
                                        "tree entry {} is not below the directory {} that lists it",
                                        base::quote(entryPath), base::quote(current))));
      continue;
    }
    if (walk.keys == DirectoryKeys::kById && openIds.contains(entry.id)) {
      logFailedDirectory(
          entryPath,
          base::Error(fmt::format(
              "tree {} is a directory above this one, so it would contain itself", entry.id)));
      continue;
    }
    if (open.size() > kMaxTreeDepth) {
      logFailedDirectory(entryPath, base::Error(fmt::format(
                                        "directory lies more than {} levels deep", kMaxTreeDepth)));
      continue;
    }
    auto listed = walk.list(entryPath, entry.id);
    if (!listed) {
      logFailedDirectory(entryPath, listed.error());
      continue;
    }
    const std::size_t parentEnd = current.size();
    current = entryPath;
    if (walk.keys == DirectoryKeys::kById) {
      openIds.insert(entry.id);
    }
    // The reference to the parent frame ends here: the push may move it.
    open.push_back({entry.id, takeEntries(std::move(*listed), walk.names, current), 0, parentEnd});
  }
  return {};
}

}  // namespace kbpush::sources
