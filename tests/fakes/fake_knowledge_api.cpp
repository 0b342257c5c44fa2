/*
 * Answers HTTP requests on a loopback port with replies a test has set, and keeps a record of
 * them. A request is recorded first, then offered to the handler, then looked up by method and
 * path among the reply sequences, and finally given a built-in default. mutex_ guards the records,
 * sequences and handler, because the server answers on a thread other than the test's.
 */
#include "fakes/fake_knowledge_api.h"

#include <httplib.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "fakes/loopback_http_server.h"

namespace kbpush::fakes {

FakeKnowledgeAPI::FakeKnowledgeAPI(int port) {
  server_ = std::make_unique<LoopbackHttpServer>(
      [this](const httplib::Request& req, httplib::Response& res) {
        const CannedReply reply = replyFor(recordRequest(req));
        res.status = reply.status;
        // set_content would also set a Content-Type header, so an empty type writes the body
        // directly.
        if (reply.contentType.empty()) {
          res.body = reply.body;
        } else {
          res.set_content(reply.body, reply.contentType.c_str());
        }
      },
      port);
}

// The server goes first: its thread answers from the members below it.
FakeKnowledgeAPI::~FakeKnowledgeAPI() {
  server_.reset();
}

bool FakeKnowledgeAPI::ok() const {
  return server_->ok();
}

int FakeKnowledgeAPI::port() const {
  return server_->port();
}

std::string FakeKnowledgeAPI::baseURL() const {
  return server_->url();
}

void FakeKnowledgeAPI::setReply(const std::string& methodAndPath, CannedReply reply) {
  setReplies(methodAndPath, {std::move(reply)});
}

void FakeKnowledgeAPI::setReplies(const std::string& methodAndPath,
                                  std::vector<CannedReply> replies) {
  std::lock_guard lock(mutex_);
  // Replacing the whole Sequence restarts its count, so the next match gets replies[0]. An empty
  // list behaves like no setting and leads to the default reply.
  sequences_[methodAndPath] = Sequence{std::move(replies), 0};
}

void FakeKnowledgeAPI::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeKnowledgeAPI::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeKnowledgeAPI::requests(const std::string& methodAndPath) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> matching;
  for (const auto& r : requests_) {
    // The recorded path has no query, so "GET /x" also finds a request sent as "GET /x?y=1".
    if (r.method + " " + r.path == methodAndPath) {
      matching.push_back(r);
    }
  }
  return matching;
}

void FakeKnowledgeAPI::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

CannedReply FakeKnowledgeAPI::replyFor(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    handler = handler_;
  }
  // Outside the lock: a handler may well look at requests().
  if (handler) {
    if (auto reply = handler(request)) {
      return *reply;
    }
  }
  const std::string key = request.method + " " + request.path;
  std::lock_guard lock(mutex_);
  const auto it = sequences_.find(key);
  if (it == sequences_.end() || it->second.replies.empty()) {
    return defaultReply(key);
  }
  Sequence& seq = it->second;
  // With two replies, requests one to four get indexes 0, 1, 1, 1. The empty case has returned
  // above, so size() - 1 cannot wrap.
  const size_t index = std::min(seq.served, seq.replies.size() - 1);
  // Requests answered by the handler never reach this point and use up no reply.
  ++seq.served;
  return seq.replies[index];
}

// Called with mutex_ held, so it must not lock; baseURL() reads only the server.
CannedReply FakeKnowledgeAPI::defaultReply(const std::string& key) const {
  if (key == "POST /api/v2/documents") {
    return {201, "{}"};
  }
  if (key == "DELETE /api/all-documents") {
    return {204, "", ""};
  }
  if (key == "GET /api/v1/accounts") {
    return {200, nlohmann::json{{"docServerUrl", baseURL()}}.dump()};
  }
  return {404, "", ""};
}

}  // namespace kbpush::fakes
