// A connection's socket as Boost.Beast's synchronous stream (its
// SyncReadStream and SyncWriteStream), so that Beast's parser reads from it
// and its serializer writes to it while kbsink keeps the time: every read
// and write waits with poll() until its deadline at most, and no longer
// once kbsink stops. Only the connection's own thread uses it.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>

#include "base/unique_fd.h"
#include "kbsink/sink_limits.h"

namespace kbpush::kbsink {

class DeadlineStream {
  using Clock = std::chrono::steady_clock;

 public:
  DeadlineStream(base::UniqueFd socket, int stopFd, const StreamLimits& limits)
      : socket_(std::move(socket)), stopFd_(stopFd), limits_(limits) {}

  // Waiting for a request until `until`; its first byte starts the time
  // the whole request may take.
  void awaitRequest(Clock::time_point until) {
    deadline_ = until;
    silence_ = Clock::duration::max();
    waiting_ = true;
  }
  void startRequest() {
    waiting_ = false;
    deadline_ = Clock::now() + limits_.requestTimeout;
    silence_ = limits_.readTimeout;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
    ec = {};
    while (true) {
      std::size_t total = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        const ssize_t n = recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
          total = static_cast<std::size_t>(n);
          break;
        }
        if (n == 0 && buffer.size() > 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          ec = boost::beast::error_code(errno, boost::system::system_category());
          return 0;
        }
        if (n < 0) {
          break;
        }
      }
      if (total > 0) {
        if (waiting_) {
          startRequest();
        }
        return total;
      }
      const Clock::time_point now = Clock::now();
      const Clock::time_point until =
          silence_ == Clock::duration::max() ? deadline_ : std::min(deadline_, now + silence_);
      if (!wait(POLLIN, until, ec)) {
        return 0;
      }
    }
  }
  // The forms that throw, which Beast's stream concepts also ask for;
  // kbsink calls only those with an error code.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return orThrow([&](boost::beast::error_code& ec) { return read_some(buffers, ec); });
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::beast::error_code& ec) {
    ec = {};
    while (true) {
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        if (buffer.size() == 0) {
          continue;
        }
        const ssize_t n =
            send(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
          return static_cast<std::size_t>(n);
        }
        if (errno != EAGAIN && errno != EINTR) {
          ec = boost::beast::error_code(errno, boost::system::system_category());
          return 0;
        }
        break;
      }
      if (boost::beast::buffer_bytes(buffers) == 0) {
        return 0;
      }
      if (!wait(POLLOUT, Clock::now() + limits_.writeTimeout, ec)) {
        return 0;
      }
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return orThrow([&](boost::beast::error_code& ec) { return write_some(buffers, ec); });
  }

  // Ends the connection so that the client reads the whole reply first:
  // what it still sends is read and dropped for a moment, as closing with
  // unread bytes would reset the connection and lose the reply.
  void lingerAndClose(std::chrono::milliseconds drainTime) {
    shutdown(socket_.get(), SHUT_WR);
    const Clock::time_point end = Clock::now() + drainTime;
    awaitRequest(end);
    waiting_ = false;
    char sink[16 * 1024];
    boost::beast::error_code ec;
    while (!ec && Clock::now() < end) {
      read_some(boost::asio::buffer(sink), ec);
    }
    socket_.reset();
  }

 private:
  static std::size_t orThrow(const auto& operation) {
    boost::beast::error_code ec;
    const std::size_t n = operation(ec);
    if (ec) {
      throw boost::beast::system_error(ec);
    }
    return n;
  }

  // False, with `ec` set, when the deadline passed or kbsink stopped first.
  bool wait(short events, Clock::time_point until, boost::beast::error_code& ec) {
    pollfd fds[2] = {{socket_.get(), events, 0}, {stopFd_, POLLIN, 0}};
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) {
        ec = boost::beast::error::timeout;
        return false;
      }
      const int ready =
          poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (ready < 0 && errno != EINTR) {
        ec = boost::beast::error_code(errno, boost::system::system_category());
        return false;
      }
      if (ready > 0 && fds[1].revents != 0) {
        ec = boost::asio::error::operation_aborted;
        return false;
      }
      if (ready > 0) {
        return true;
      }
    }
  }

  base::UniqueFd socket_;
  const int stopFd_;
  const StreamLimits& limits_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::duration silence_ = Clock::duration::max();
  bool waiting_ = false;
};

}  // namespace kbpush::kbsink
