// The files of one tree as "git ls-tree -r -z" lists them, read while git
// writes them and held compactly, with a bound: a small repository can name
// billions of paths (trees that point at one another many times over), and
// its listing must end the repository, not the machine's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sources/local/git.h"

namespace kbpush::sources {

// Far above any real repository (the largest monorepos list a few million
// paths), far below what would exhaust a CI machine.
struct ListingLimits {
  std::size_t maxPaths = 10'000'000;
  std::size_t maxPathBytes = std::size_t{1} << 30;
};

enum class ListingForm {
  kNamesOnly,  // "ls-tree -r -z --name-only": paths alone
  kFull,       // "ls-tree -r -z": mode, type, object id and path
};

class TreeListing {
 public:
  std::size_t size() const { return pathEnds_.size(); }
  std::string_view path(std::size_t i) const;
  // Empty in the names-only form.
  std::string_view type(std::size_t i) const;
  std::string oid(std::size_t i) const;

  // One entry as ls-tree printed it, without its NUL; false for a line of
  // the full form that is not "<mode> <type> <oid>\t<path>".
  bool add(std::string_view entry, ListingForm form);
  std::size_t pathBytes() const { return pathBytes_; }

 private:
  // Text grows in blocks that are never moved, so the listing never holds
  // two copies of itself while it grows, as one doubling buffer would.
  struct Block {
    std::string bytes;
    std::size_t firstEntry = 0;
  };
  static constexpr std::size_t kBlockBytes = std::size_t{16} << 20;
  std::string_view appendPath(std::string_view bytes);
  const Block& blockOf(std::size_t i) const;

  std::vector<Block> paths_;
  std::vector<std::uint32_t> pathEnds_;  // where each path ends in its block
  std::size_t pathBytes_ = 0;
  std::vector<std::uint8_t> types_;  // index into typeNames_
  std::vector<std::string> typeNames_;
  std::vector<Block> oids_;  // binary, oidBytes_ each
  std::size_t oidBytes_ = 0;
};

// Why a listing did not come: git failed (the error is Git::run's, with git's
// own words), the listing was malformed, or it went past the limits.
struct ListingFailure {
  enum class Kind { kGitFailed, kMalformed, kTooLarge };
  Kind kind;
  base::Error error;
};

// Runs "git ls-tree -r -z [--name-only] ref" and reads it entry by entry.
// Past a limit, git is stopped and the listing fails.
std::expected<TreeListing, ListingFailure> listTree(const Git& git, const std::string& ref,
                                                    ListingForm form,
                                                    const ListingLimits& limits = {});

}  // namespace kbpush::sources
