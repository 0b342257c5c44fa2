/*
 * Accepts loopback connections on one thread and handles them strictly one after another: read the
 * request head, run the script, close the socket. The constructor returns with the port known and
 * the socket listening, so clients can connect at once. The destructor waits for a running script
 * to return.
 */
#include "fakes/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace kbpush::fakes {

namespace {

// A server that could not be set up would answer on no port, and every test
// on it would fail for a reason it does not name.
void mustSucceed(int result, const char* call) {
  // Relies on errno still being that of the failed call, so nothing may come between the call and
  // this check.
  if (result != 0) {
    throw std::system_error(errno, std::generic_category(), fmt::format("raw server: {}", call));
  }
}

}  // namespace

RawServer::RawServer(Script script) : script_(std::move(script)) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  // socket returns a descriptor, not 0, on success, so its result is mapped to the 0 or -1 that
  // mustSucceed expects.
  mustSucceed(listener_ < 0 ? -1 : 0, "socket");
  const int yes = 1;
  mustSucceed(setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes), "setsockopt");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  mustSucceed(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), "bind");
  mustSucceed(listen(listener_, 16), "listen");
  // The port was left at 0 for the kernel to choose; getsockname reads back its choice.
  socklen_t size = sizeof address;
  mustSucceed(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), "getsockname");
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  // Closing alone need not wake a thread blocked in accept; the shutdown does so on Linux, letting
  // the join finish.
  shutdown(listener_, SHUT_RDWR);
  close(listener_);
  thread_.join();
}

std::string RawServer::url(std::string_view scheme) const {
  return fmt::format("{}://127.0.0.1:{}/x", scheme, port_);
}

void RawServer::sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void RawServer::serve() {
  while (!stopping_) {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) {
      return;
    }
    ++connections_;
    std::string head;
    char buffer[4096];
    // Body bytes that arrive together with the end of the head stay in the string given to the
    // script.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        break;
      }
      head.append(buffer, static_cast<size_t>(n));
    }
    script_(fd, head);
    close(fd);
  }
}

}  // namespace kbpush::fakes
