/*
 * Accepts loopback connections on plain sockets and lets a script write the reply bytes. One
 * thread takes connections in turn: it reads the request head, runs the script and closes the
 * socket.
 */
#include "fakes/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kbpush::fakes {

RawServer::RawServer(Script script) : script_(std::move(script)) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener_, 16);
  socklen_t size = sizeof address;
  // The port was left at 0 for the system to choose, so the real number is read back here.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  // Shutting the listener down wakes a blocked accept(), which lets join() return once a running
  // script has finished.
  shutdown(listener_, SHUT_RDWR);
  close(listener_);
  thread_.join();
}

std::string RawServer::url(std::string_view scheme) const {
  return fmt::format("{}://127.0.0.1:{}/x", scheme, port_);
}

void RawServer::sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send() may take only part of the data, and MSG_NOSIGNAL turns a vanished peer into an error
    // instead of SIGPIPE.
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
    // If the client stops early, the script still runs with the partial head.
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
