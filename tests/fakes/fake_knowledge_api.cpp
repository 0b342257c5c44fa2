#include "fakes/fake_knowledge_api.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kbpush::fakes {
namespace {

// httplib adds these to every request it receives; they were never on the wire.
bool isAddedByServer(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

RecordedRequest record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  // The raw target, so tests see the path exactly as the client encoded it.
  const auto query = req.target.find('?');
  r.path = req.target.substr(0, query);
  if (query != std::string::npos) {
    r.query = req.target.substr(query + 1);
  }
  for (const auto& [name, value] : req.headers) {
    if (!isAddedByServer(name)) {
      r.headers.emplace_back(name, value);
    }
  }
  r.body = req.body;
  r.remoteAddr = req.remote_addr;
  r.remotePort = req.remote_port;
  return r;
}

}  // namespace

FakeKnowledgeAPI::FakeKnowledgeAPI(int port) : server_(std::make_unique<httplib::Server>()) {
  // Many uploads over one connection must stay on it, so reuse can be checked.
  server_->set_keep_alive_max_count(100000);
  // Without SO_REUSEPORT (httplib's default sets it), two fakes on one fixed
  // port cannot both bind and split the requests between them.
  server_->set_socket_options([](int sock) {
    const int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Replies go out as headers and body in two writes; without this the body
    // waits for the client's delayed ACK (~40 ms a request on a kept-alive
    // connection). Accepted sockets inherit it from the listening one.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  });
  const auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    const CannedReply reply = replyFor(record(req));
    res.status = reply.status;
    if (reply.contentType.empty()) {
      res.body = reply.body;
    } else {
      res.set_content(reply.body, reply.contentType.c_str());
    }
  };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);
  server_->Patch(".*", serve);
  server_->Delete(".*", serve);
  server_->Options(".*", serve);

  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ <= 0) {
    port_ = -1;
    return;
  }
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listenReturned_ = true;
  });
  // stop() is a no-op until the accept loop runs, so wait for it here.
  while (!server_->is_running() && !listenReturned_) {
    std::this_thread::yield();
  }
}

FakeKnowledgeAPI::~FakeKnowledgeAPI() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string FakeKnowledgeAPI::baseURL() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

void FakeKnowledgeAPI::setReply(const std::string& methodAndPath, CannedReply reply) {
  setReplies(methodAndPath, {std::move(reply)});
}

void FakeKnowledgeAPI::setReplies(const std::string& methodAndPath,
                                  std::vector<CannedReply> replies) {
  std::lock_guard lock(mutex_);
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
  const size_t index = std::min(seq.served, seq.replies.size() - 1);
  ++seq.served;
  return seq.replies[index];
}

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
