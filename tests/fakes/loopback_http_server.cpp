#include "fakes/loopback_http_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace kbpush::fakes {

RecordedRequest recordRequest(const httplib::Request& request) {
  RecordedRequest r;
  r.method = request.method;
  // The raw target, so tests see the path exactly as the client encoded it.
  const auto query = request.target.find('?');
  r.path = request.target.substr(0, query);
  if (query != std::string::npos) {
    r.query = request.target.substr(query + 1);
  }
  for (const auto& [name, value] : request.headers) {
    if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
        name != "LOCAL_PORT") {
      r.headers.emplace_back(name, value);
    }
  }
  r.body = request.body;
  r.remoteAddr = request.remote_addr;
  r.remotePort = request.remote_port;
  return r;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, int port)
    : server_(std::make_unique<httplib::Server>()) {
  server_->set_keep_alive_max_count(100000);
  // Neither result decides whether the fake serves right, so both are let
  // go: the address is reused only for a fixed port, and without no-delay
  // the fake is only slower.
  server_->set_socket_options([](int sock) {
    const int on = 1;
    (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Headers and body leave in two writes; without this the body would
    // wait for the client's delayed ACK on every kept-alive request.
    (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  });
  // Every path, also one whose decoded form holds a line break.
  const std::string anyPath = "[\\s\\S]*";
  server_->Get(anyPath, handler);
  server_->Post(anyPath, handler);
  server_->Put(anyPath, handler);
  server_->Patch(anyPath, handler);
  server_->Delete(anyPath, handler);
  server_->Options(anyPath, handler);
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
  // stop() is a no-op until the accept loop runs.
  while (!server_->is_running() && !listenReturned_) {
    std::this_thread::yield();
  }
}

LoopbackHttpServer::~LoopbackHttpServer() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LoopbackHttpServer::url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

}  // namespace kbpush::fakes
