// An HTTP server on 127.0.0.1 for the fakes: cpp-httplib serving every
// method and path through one handler on a thread of its own, with replies
// that go out at once, and the request as a test records it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fakes/fake_knowledge_api.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kbpush::fakes {

// The request as it arrived: the raw target split into path and query, the
// headers the client wrote (not those the server library adds).
RecordedRequest recordRequest(const httplib::Request& request);

class LoopbackHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // port 0 = any free port. Returns once the server accepts; ok() is false
  // when the port could not be bound.
  explicit LoopbackHttpServer(Handler handler, int port = 0);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> listenReturned_{false};
  int port_ = -1;
};

}  // namespace kbpush::fakes
