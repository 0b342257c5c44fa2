// A stand-in for the GitHub REST API on 127.0.0.1, answering the requests
// of the GitHub source from a small repository model: per-branch files with
// the dates of their last commits, nested trees with content-derived SHAs,
// submodules. Tests can put their own reply in front of any request (a
// failure, a status, a malformed body, rate-limit headers); every request is
// recorded as it arrived.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_knowledge_api.h"
#include "fakes/loopback_http_server.h"

namespace kbpush::fakes {

struct GitHubReply {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  // As GitHub labels its replies; the parameter also keeps the server from
  // compressing large replies, which would make a big file's test slow.
  std::string contentType = "application/json; charset=utf-8";
};

class FakeGitHubAPI {
 public:
  struct Repository {
    std::string owner = "acme";
    std::string name = "tools";
    std::string defaultBranch = "main";  // empty: the reply has no default branch
    std::string htmlURL = "https://github.example/acme/tools";
    std::string cloneURL = "";  // "clone_url", left out when empty
  };

  // root is where the API lives on the server: "/" as on the public service,
  // "/api/v3/" as on an Enterprise Server. Requests outside it get 404.
  explicit FakeGitHubAPI(std::string root = "/api/v3/");
  ~FakeGitHubAPI();
  FakeGitHubAPI(const FakeGitHubAPI&) = delete;
  FakeGitHubAPI& operator=(const FakeGitHubAPI&) = delete;

  bool ok() const { return server_.ok(); }
  std::string serverURL() const;  // "http://127.0.0.1:PORT"
  std::string apiRoot() const;    // serverURL() followed by the root

  void setRepository(Repository repository);
  // A file on branch; date is the committer date of the newest commit that
  // touched it there (RFC 3339), empty when no commit lists it.
  void addFile(const std::string& branch, const std::string& path, std::string content,
               std::string date);
  void addSubmodule(const std::string& branch, const std::string& path);
  // The SHA of a directory's tree on branch; "" names the root.
  std::string treeSHA(const std::string& branch, const std::string& directory);
  std::string commitSHA(const std::string& branch);

  // Asked first for every request; nullopt leaves the answer to the model.
  using Handler = std::function<std::optional<GitHubReply>(const RecordedRequest&)>;
  void setHandler(Handler handler);
  // The model's answer, for a handler that only changes it.
  GitHubReply modelReply(const RecordedRequest& request);

  std::vector<RecordedRequest> requests() const;
  // Requests whose path (as sent) ends with suffix.
  std::vector<RecordedRequest> requestsEndingWith(const std::string& suffix) const;

 private:
  struct File {
    std::string content;
    std::string date;
    bool submodule = false;
  };
  struct Index;

  GitHubReply answer(const std::string& path, const std::map<std::string, std::string>& query);
  const Index& index();

  std::string root_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  Handler handler_;
  Repository repository_;
  std::map<std::string, std::map<std::string, File>> branches_;  // branch -> path -> file
  std::shared_ptr<Index> index_;                                 // rebuilt after a change
  LoopbackHttpServer server_;  // last: it serves from the members above
};

}  // namespace kbpush::fakes
