// A recording stand-in for the Knowledge API on 127.0.0.1: it answers the
// document upload, the delete-all and the account lookup with canned replies
// and keeps every request it saw, so tests can assert on what was sent.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kbpush::fakes {

class LoopbackHttpServer;

struct RecordedRequest {
  std::string method;
  std::string path;  // as sent, without the query
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // names as the client wrote them
  std::string body;
  std::string remoteAddr;
  int remotePort = -1;  // one value per client connection, so reuse is visible
};

struct CannedReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

class FakeKnowledgeAPI {
 public:
  // port 0 = any free port on 127.0.0.1. Returns once the server accepts.
  explicit FakeKnowledgeAPI(int port = 0);
  ~FakeKnowledgeAPI();
  FakeKnowledgeAPI(const FakeKnowledgeAPI&) = delete;
  FakeKnowledgeAPI& operator=(const FakeKnowledgeAPI&) = delete;

  // False when the port could not be bound.
  bool ok() const;
  int port() const;
  std::string baseURL() const;  // "http://127.0.0.1:PORT"

  // Keys are "METHOD PATH", e.g. "POST /api/v2/documents". Without a setting:
  // POST documents -> 201 "{}", DELETE all-documents -> 204 "", GET accounts
  // -> 200 {"docServerUrl": baseURL()}, anything else -> 404 "".
  void setReply(const std::string& methodAndPath, CannedReply reply);
  // The i-th matching request gets replies[i]; the last one repeats.
  void setReplies(const std::string& methodAndPath, std::vector<CannedReply> replies);
  // Asked first for every request; nullopt falls back to the replies above.
  using Handler = std::function<std::optional<CannedReply>(const RecordedRequest&)>;
  void setHandler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& methodAndPath) const;
  // Forgets the recorded requests; configured replies stay.
  void clear();

 private:
  struct Sequence {
    std::vector<CannedReply> replies;
    size_t served = 0;
  };

  CannedReply replyFor(const RecordedRequest& request);
  CannedReply defaultReply(const std::string& key) const;

  std::unique_ptr<LoopbackHttpServer> server_;

  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, Sequence> sequences_;
  Handler handler_;
};

}  // namespace kbpush::fakes
