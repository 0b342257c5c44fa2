// git's smart HTTP protocol for the fakes: a request below a repository's
// path is handed to "git http-backend" as a CGI program, and its answer is
// the fake's reply. The fake checks the token as HTTP Basic first, as the
// hosts do, and records what each git request carried.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_knowledge_api.h"

namespace kbpush::fakes {

struct GitHttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::string contentType{};
};

class GitHttpBackend {
 public:
  // projectRoot holds the served bare repositories; a request for
  // "/acme/tools.git/info/refs" serves projectRoot/acme/tools.git. user and
  // token are what HTTP Basic must carry.
  GitHttpBackend(std::string projectRoot, std::string user, std::string token);

  // nullopt for a path that is not below a ".git" directory of the root.
  std::optional<GitHttpReply> serve(const RecordedRequest& request);

  // What each git request carried in its Authorization header ("" without).
  std::vector<std::string> authorizations() const;
  // How many requests asked for objects (POST git-upload-pack).
  int fetches() const;

 private:
  std::string projectRoot_;
  std::string expected_;
  mutable std::mutex mutex_;
  std::vector<std::string> authorizations_;
  int fetches_ = 0;
};

// A bare copy of a working repository, served so that partial clones and
// fetches by object id work as on GitHub and GitLab.
void makeServedRepository(const std::string& workingRepository, const std::string& bareDir);

}  // namespace kbpush::fakes
