// A stand-in for the GitLab REST API v4 on 127.0.0.1, answering from a small
// in-memory project: projects, a tree of files, directories and submodules,
// commits with their dates, and listings split into pages of per_page
// entries with or without X-Next-Page. Every request is recorded as sent,
// and a handler can replace any reply with a status, body and headers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_knowledge_api.h"
#include "fakes/loopback_http_server.h"

namespace kbpush::fakes {

struct GitLabReply {
  // The empty braces let tests name only some members without a warning.
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string contentType{};  // JSON's unless set
};

struct FakeGitLabFile {
  std::string content{};  // the file's bytes
  // "base64" sends the content encoded; anything else sends it as it is;
  // nullopt leaves the member out.
  std::optional<std::string> encoding = "base64";
  std::string lastCommitID{};
  // Sent instead of the content's encoding when set (broken base64).
  std::optional<std::string> sentContent{};
};

// A request as the fake saw it, with the part below the API root split out.
struct GitLabCall {
  RecordedRequest request;
  std::string route{};  // raw, below ".../api/v4/": "projects/group%2Fx", ...
  std::map<std::string, std::string> params{};  // the decoded query
};

class FakeGitLabAPI {
 public:
  // The API is served below prefix + "/api/v4/"; prefix is "" or "/gitlab".
  explicit FakeGitLabAPI(std::string prefix = "");
  ~FakeGitLabAPI();
  FakeGitLabAPI(const FakeGitLabAPI&) = delete;
  FakeGitLabAPI& operator=(const FakeGitLabAPI&) = delete;

  bool ok() const { return server_->ok(); }
  int port() const { return server_->port(); }
  std::string baseURL() const;  // "http://127.0.0.1:PORT" + prefix

  // Any request without this PRIVATE-TOKEN gets 401.
  void setToken(std::string token);
  // The reply to a lookup of `path` (decoded), as GitLab would send it.
  void addProject(const std::string& path, nlohmann::json record);
  // Shared by every project. Parent directories come into being by
  // themselves.
  void addFile(const std::string& path, FakeGitLabFile file);
  void addDirectory(const std::string& path);
  void addSubmodule(const std::string& path);
  void addCommit(const std::string& sha, const std::string& committedDate);
  // Whether listings say where the next page is; by default they do.
  void setNextPageHeader(bool send);
  // Added to every reply, e.g. RateLimit-Limit.
  void setReplyHeaders(std::vector<std::pair<std::string, std::string>> headers);

  // Asked first for every request; nullopt lets the model answer.
  using Handler = std::function<std::optional<GitLabReply>(const GitLabCall&)>;
  void setHandler(Handler handler);

  std::vector<GitLabCall> calls() const;
  // "route?query" of every call, in order.
  std::vector<std::string> routes() const;

 private:
  GitLabReply answer(const GitLabCall& call);
  GitLabReply listTree(const GitLabCall& call) const;
  std::vector<nlohmann::json> children(const std::string& directory) const;

  std::string prefix_;

  mutable std::mutex mutex_;
  std::vector<GitLabCall> calls_;
  Handler handler_;
  std::string token_;
  std::map<std::string, nlohmann::json> projects_;
  std::map<std::string, FakeGitLabFile> files_;
  std::set<std::string> directories_;
  std::set<std::string> submodules_;
  std::map<std::string, std::string> commits_;
  bool nextPageHeader_ = true;
  std::vector<std::pair<std::string, std::string>> replyHeaders_;
  // Last, so it stops serving before the model it serves from goes.
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace kbpush::fakes
