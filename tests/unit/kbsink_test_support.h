// What the kbsink tests share: a sink serving on its own thread on a free
// loopback port, a temporary directory, a document body, and a raw client
// socket for the requests no well-behaved HTTP client would send.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kbsink/document_store.h"
#include "kbsink/sink_server.h"

namespace kbpush::kbsink::support {

using namespace std::chrono_literals;

// A sink on 127.0.0.1:0 over a store (in memory unless a file is named),
// serving on its own thread.
class RunningSink {
 public:
  explicit RunningSink(SinkOptions options = {}, const std::string& db = ":memory:") {
    store_ = DocumentStore::open(db).value();
    options.listen = {"127.0.0.1", 0};
    server_ = std::make_unique<SinkServer>(*store_, std::move(options));
    if (auto bound = server_->bind(); !bound) {
      ADD_FAILURE() << bound.error().message();
      return;
    }
    thread_ = std::thread([this, served = std::move(servedPromise_)]() mutable {
      server_->serve();
      served.set_value();
    });
    while (!server_->isRunning() && servedFuture_.wait_for(0s) != std::future_status::ready) {
      std::this_thread::yield();
    }
  }
  ~RunningSink() { stop(); }

  // Returns once every request has been answered and logged.
  void stop() { stopWithin(std::chrono::hours(1)); }
  // False when serving went on longer than `bound` after the stop.
  bool stopWithin(std::chrono::seconds bound) {
    if (!thread_.joinable()) {
      return true;
    }
    server_->stop();
    const bool ended = servedFuture_.wait_for(bound) == std::future_status::ready;
    thread_.join();
    return ended;
  }
  httplib::Client client() const { return httplib::Client("127.0.0.1", server_->port()); }
  int port() const { return server_->port(); }
  DocumentStore& store() { return *store_; }
  SinkServer& server() { return *server_; }

 private:
  std::promise<void> servedPromise_;
  std::future<void> servedFuture_ = servedPromise_.get_future();
  std::unique_ptr<DocumentStore> store_;
  std::unique_ptr<SinkServer> server_;
  std::thread thread_;
};

// A directory of its own for the test, removed with everything in it.
class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() /
              ("kbsink_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline nlohmann::json document(const std::string& sourceUri, const std::string& title,
                               const std::string& content, const std::string& subunitId = "demo") {
  return {{"subunitId", subunitId},
          {"sourceUri", sourceUri},
          {"title", title},
          {"mediaType", "text/plain"},
          {"lastUpdateTime", "2024-05-01T10:20:30+02:00"},
          {"content", content}};
}

inline std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
  bool closesConnection() const { return head.find("\r\nConnection: close\r\n") != head.npos; }
};

// A client socket that sends exactly what it is given.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ADD_FAILURE() << "cannot connect to port " << port;
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the server no longer takes bytes.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  std::optional<RawReply> ask(std::string_view request) {
    send(request);
    return reply();
  }

  // The next reply (its body sized by Content-Length), or nullopt when the
  // connection ended or nothing whole came within `patience`.
  std::optional<RawReply> reply(std::chrono::milliseconds patience = 10s) {
    const auto until = std::chrono::steady_clock::now() + patience;
    std::size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive(until)) {
        return std::nullopt;
      }
    }
    RawReply reply;
    reply.head = pending_.substr(0, headEnd + 4);
    reply.status = std::stoi(reply.head.substr(9, 3));
    std::size_t length = 0;
    if (const auto at = reply.head.find("\r\nContent-Length: "); at != std::string::npos) {
      length = std::stoul(reply.head.substr(at + 18));
    }
    while (pending_.size() < headEnd + 4 + length) {
      if (!receive(until)) {
        return std::nullopt;
      }
    }
    reply.body = pending_.substr(headEnd + 4, length);
    pending_.erase(0, headEnd + 4 + length);
    return reply;
  }

  // True once the server has closed the connection (anything it still sent
  // is dropped), false if it is still open after `patience`.
  bool closedWithin(std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (receive(until)) {
      pending_.clear();
    }
    return closed_;
  }

 private:
  // False at the end of the connection or of the patience.
  bool receive(std::chrono::steady_clock::time_point until) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd fd{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
  bool closed_ = false;
};

}  // namespace kbpush::kbsink::support
