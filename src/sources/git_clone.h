// A hosted repository read through git: a bare, blobless, single-branch
// clone of the branch in use, in a temporary directory or kept in a cache
// between runs. The token reaches git only through its environment, and
// only for the clone URL's origin, which must be the API's own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/scratch_dir.h"
#include "base/unique_fd.h"
#include "sources/hosted_fetch.h"
#include "sources/local/git.h"

namespace kbpush::sources {

struct CloneSource {
  std::string cloneURL;   // as the API's reply names it
  std::string apiRoot;    // the API that named it
  std::string tokenUser;  // the HTTP Basic user the host takes a token as
  std::string token;
  std::string branch;
};

// The URL git is given: the clone URL without user information, when its
// scheme, host and port are the API's own (github.com for api.github.com).
// Fails otherwise, before anything is sent there.
base::Result<std::string> cloneURLFor(std::string_view cloneURL, std::string_view apiRoot);

class ClonedRepository {
 public:
  ClonedRepository(Git git, std::string branch, std::vector<std::string> secrets,
                   std::optional<base::ScratchDirectory> scratch, base::UniqueFd lock);

  // Reads the clone; every command carries the token's environment, so a
  // blob git still has to fetch is fetched from the same origin.
  const Git& git() const { return git_; }
  // The branch as the clone holds it.
  std::string ref() const { return "refs/heads/" + branch_; }
  // Fetches, in one request, the blobs among oids that the clone does not
  // hold yet; a full clone has them all and asks nothing.
  base::Status fetchMissing(const std::vector<std::string>& oids) const;

 private:
  Git git_;
  std::string branch_;
  std::vector<std::string> secrets_;
  // Last, so that the clone's directory goes after everything that reads it.
  std::optional<base::ScratchDirectory> scratch_;
  base::UniqueFd lock_;
};

// Clones source.branch, or with fetch.cacheDir set brings the kept clone up
// to date (under a lock, so two runs never write it at once).
base::Result<std::unique_ptr<ClonedRepository>> cloneRepository(const CloneSource& source,
                                                                const HostedFetch& fetch);

}  // namespace kbpush::sources
