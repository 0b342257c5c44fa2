/*
 * Runs one git ls-tree and packs its output into a TreeListing while git is still writing.
 * listTree cuts the stream at NULs, checks the limits before storing anything, and hands each
 * entry to add, which splits the fields and appends to parallel arrays. Paths and binary ids sit
 * in large blocks, and the accessors work out an entry's place from its index alone. An entry's
 * number is its position in pathEnds_, so the arrays must grow in step.
 */
#include "sources/local/git_listing.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/pipe_process.h"
#include "sources/local/git.h"

namespace kbpush::sources {
namespace {

// Takes lowercase digits only: 'b' gives 11, while 'B' gives -1 and makes add refuse the entry.
int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

// With -z git ends each entry with NUL and leaves names unquoted, so a tab or newline inside a
// path arrives as it is.
std::vector<std::string> listingArgs(const std::string& ref, ListingForm form) {
  if (form == ListingForm::kNamesOnly) {
    return {"ls-tree", "-r", "-z", "--name-only", ref};
  }
  return {"ls-tree", "-r", "-z", ref};
}

std::unexpected<ListingFailure> failure(ListingFailure::Kind kind, base::Error error) {
  return std::unexpected(ListingFailure{kind, std::move(error)});
}

}  // namespace

std::string_view TreeListing::appendPath(std::string_view bytes) {
  // A block takes text only while its reserved capacity lasts, so appending never reallocates it.
  // Views handed out by path() therefore stay valid while the listing grows; walkBatched keeps
  // such views as map keys.
  if (paths_.empty() ||
      paths_.back().bytes.capacity() - paths_.back().bytes.size() < bytes.size()) {
    Block block;
    block.bytes.reserve(std::max(kBlockBytes, bytes.size()));
    // The entry being added has no end recorded yet, so the current count is its own index. add
    // must push to pathEnds_ after this call, not before.
    block.firstEntry = pathEnds_.size();
    paths_.push_back(std::move(block));
  }
  std::string& text = paths_.back().bytes;
  text.append(bytes);
  return std::string_view(text).substr(text.size() - bytes.size());
}

const TreeListing::Block& TreeListing::blockOf(std::size_t i) const {
  // Finds the first block that starts after i and steps back one. With blocks starting at entries
  // 0, 5 and 9, entry 7 stops at 9 and belongs to the block of 5. i must be below size().
  const auto after = std::ranges::upper_bound(paths_, i, {}, &Block::firstEntry);
  return *(after - 1);
}

std::string_view TreeListing::path(std::size_t i) const {
  const Block& block = blockOf(i);
  // Ends are offsets within a block, so the previous entry's end means nothing for the first entry
  // of a block. For "a.txt" and "src/b" the ends are 5 and 10, and path(1) is the 5 bytes from 5.
  const std::size_t begin = i == block.firstEntry ? 0 : pathEnds_[i - 1];
  return std::string_view(block.bytes).substr(begin, pathEnds_[i] - begin);
}

std::string_view TreeListing::type(std::size_t i) const {
  return types_.empty() ? std::string_view() : std::string_view(typeNames_[types_[i]]);
}

std::string TreeListing::oid(std::size_t i) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Must match the count add uses to fill a block. With 20-byte ids a block holds 838860, so id
  // 838861 is in block 1 at byte 20. Only a listing in the full form has ids to ask for.
  const std::size_t perBlock = kBlockBytes / oidBytes_;
  const std::string_view bytes =
      std::string_view(oids_[i / perBlock].bytes).substr((i % perBlock) * oidBytes_, oidBytes_);
  std::string hex;
  hex.reserve(oidBytes_ * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xF]);
  }
  return hex;
}

bool TreeListing::add(std::string_view entry, ListingForm form) {
  std::string_view path = entry;
  if (form == ListingForm::kFull) {
    // The first tab ends the id; later ones belong to the path. A space that is not found gives
    // npos + 1, which is 0, hence the tests against 0. In "100644 blob <40 digits>\tsrc/a.c" the
    // type starts at 7, the id at 12 and the tab is at 52. oidAt > tab catches a space that was
    // found only inside the path.
    const std::size_t tab = entry.find('\t');
    const std::size_t typeAt = entry.find(' ') + 1;
    const std::size_t oidAt = entry.find(' ', typeAt) + 1;
    if (tab == std::string_view::npos || typeAt == 0 || oidAt == 0 || oidAt > tab ||
        tab + 1 == entry.size()) {
      return false;
    }
    const std::string_view type = entry.substr(typeAt, oidAt - 1 - typeAt);
    const std::string_view oid = entry.substr(oidAt, tab - oidAt);
    // One object format per repository: every id has the length of the first.
    if (oid.empty() || oid.size() % 2 != 0 || (oidBytes_ != 0 && oid.size() != oidBytes_ * 2)) {
      return false;
    }
    // Decoded aside first, so a bad digit returns before any member has changed.
    std::array<char, 64> bytes{};
    if (oid.size() > bytes.size() * 2) {
      return false;
    }
    for (std::size_t k = 0; k < oid.size(); k += 2) {
      const int high = hexValue(oid[k]);
      const int low = hexValue(oid[k + 1]);
      if (high < 0 || low < 0) {
        return false;
      }
      bytes[k / 2] = static_cast<char>(high << 4 | low);
    }
    auto known = std::ranges::find(typeNames_, type);
    if (known == typeNames_.end()) {
      // ls-tree -r prints blobs and commits (submodules); a few more names
      // would still fit the byte that indexes them.
      if (typeNames_.size() == std::numeric_limits<std::uint8_t>::max()) {
        return false;
      }
      typeNames_.emplace_back(type);
      known = typeNames_.end() - 1;
    }
    // Set before the division below, which needs it nonzero; the length check above keeps it the
    // same for later entries.
    oidBytes_ = oid.size() / 2;
    types_.push_back(static_cast<std::uint8_t>(known - typeNames_.begin()));
    // Whole ids to a block, so that the i-th is found by division.
    const std::size_t perBlock = kBlockBytes / oidBytes_;
    if (oids_.empty() || oids_.back().bytes.size() == perBlock * oidBytes_) {
      oids_.emplace_back().bytes.reserve(perBlock * oidBytes_);
    }
    oids_.back().bytes.append(bytes.data(), oidBytes_);
    path = entry.substr(tab + 1);
  }
  if (path.size() > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  const std::string_view stored = appendPath(path);
  // Counted from the start of the block, not of the listing, so 32 bits are enough even when all
  // paths together take more.
  pathEnds_.push_back(
      static_cast<std::uint32_t>(stored.data() + stored.size() - paths_.back().bytes.data()));
  pathBytes_ += path.size();
  return true;
}

std::expected<TreeListing, ListingFailure> listTree(const Git& repository, const std::string& ref,
                                                    ListingForm form, const ListingLimits& limits) {
  const std::vector<std::string> args = listingArgs(ref, form);
  const auto& program = gitProgram();
  if (!program) {
    // run words the missing git as every other command does.
    auto error = repository.run(args);
    return failure(ListingFailure::Kind::kGitFailed,
                   error ? program.error() : std::move(error.error()));
  }
  auto git = repository.start(args, base::ChildInput::kNone);
  if (!git) {
    return failure(ListingFailure::Kind::kGitFailed, git.error());
  }

  TreeListing listing;
  // An entry can span reads; what is left of one waits here for its NUL.
  std::string partial;
  std::vector<char> buffer(1 << 16);
  const auto tooLarge = [&](std::string message) {
    // git would go on writing into a pipe nobody reads; it is ended now.
    git->signal(SIGKILL);
    git->wait();
    return failure(ListingFailure::Kind::kTooLarge, base::Error(std::move(message)));
  };
  // Asked before an entry is stored: with maxPaths at 3, three entries pass and the fourth is
  // refused. Unfinished text counts too, so a name that never ends cannot grow partial without
  // bound.
  const auto overLimits = [&](std::size_t pendingBytes) -> std::optional<std::string> {
    if (listing.size() >= limits.maxPaths) {
      return fmt::format("the tree lists more than {} paths, far more than any real repository",
                         limits.maxPaths);
    }
    if (listing.pathBytes() + pendingBytes > limits.maxPathBytes) {
      return fmt::format(
          "the tree's paths take more than {} bytes, far more than any real repository",
          limits.maxPathBytes);
    }
    return std::nullopt;
  };
  for (;;) {
    auto got = git->read(buffer.data(), buffer.size());
    if (!got) {
      git->signal(SIGKILL);
      git->wait();
      return failure(ListingFailure::Kind::kGitFailed, got.error());
    }
    if (*got == 0) {
      break;
    }
    std::string_view chunk(buffer.data(), *got);
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\0');
      if (end == std::string_view::npos) {
        if (auto over = overLimits(partial.size() + chunk.size())) {
          return tooLarge(std::move(*over));
        }
        partial.append(chunk);
        break;
      }
      std::string_view entry = chunk.substr(0, end);
      // For reads "src/ma" and "in.c\0" the entry becomes "src/main.c", a view into partial.
      // partial may be cleared only after add has copied it.
      if (!partial.empty()) {
        partial.append(entry);
        entry = partial;
      }
      chunk.remove_prefix(end + 1);
      if (auto over = overLimits(entry.size())) {
        return tooLarge(std::move(*over));
      }
      // The names-only form has no fields to check, and an empty name there
      // is skipped as it always was.
      if (!entry.empty() || form == ListingForm::kFull) {
        if (!listing.add(entry, form)) {
          git->signal(SIGKILL);
          git->wait();
          return failure(ListingFailure::Kind::kMalformed,
                         base::Error("ls-tree printed a line that is not a tree entry"));
        }
      }
      partial.clear();
    }
  }
  const base::ProcessOutput status = git->wait();
  // A cut entry could still parse, with a shortened path, so the full form refuses a tail without
  // its NUL. The names-only form takes the tail as its last path.
  if (!partial.empty() && form == ListingForm::kFull) {
    return failure(ListingFailure::Kind::kMalformed,
                   base::Error("ls-tree's listing ends inside an entry"));
  }
  if (!partial.empty() && !listing.add(partial, form)) {
    return failure(ListingFailure::Kind::kMalformed,
                   base::Error("ls-tree's listing ends inside an entry"));
  }
  // Entries already read do not count as success: a failed git discards the whole listing.
  if (!status.succeeded()) {
    // git's own words went elsewhere while it streamed; asked again, the
    // same command fails the same way, and run keeps what it said.
    auto again = repository.run(args);
    return failure(ListingFailure::Kind::kGitFailed,
                   again ? base::Error(fmt::format("git {} failed: {}", fmt::join(args, " "),
                                                   status.statusText()))
                         : again.error());
  }
  return listing;
}

}  // namespace kbpush::sources
