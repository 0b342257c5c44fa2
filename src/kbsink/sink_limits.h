// The bounds kbsink sets on what a client may ask of it. The defaults suit
// kbpush uploading from the same machine; tests set small ones.
#pragma once

#include <chrono>
#include <cstddef>

namespace kbpush::kbsink {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

struct StreamLimits {
  // The longest silence while a request arrives, and before the first one.
  std::chrono::milliseconds readTimeout{5000};
  // The whole request, head and body, from its first byte.
  std::chrono::milliseconds requestTimeout{30000};
  // The longest silence between two requests on one connection.
  std::chrono::milliseconds keepAliveTimeout{10000};
  // The longest a reply may wait for the client to take it.
  std::chrono::milliseconds writeTimeout{5000};
  std::size_t maxHeadBytes = 64 * 1024;  // request line and headers
  std::size_t maxHeaderCount = 100;
};

struct SinkLimits {
  StreamLimits stream;
  // Connections beyond this many are answered 503 and closed at once.
  std::size_t maxConnections = 512;
  // A larger body is answered 413, before it is read when its size is
  // declared. Base64 makes a file's body 4/3 of its size: this lets files of
  // up to 384 MiB through.
  std::size_t maxBody = 512 * kMiB;
  // The bodies being received or stored at once; 0 means twice maxBody.
  std::size_t maxBodiesInFlight = 0;
  // How long a body may wait for room among them before the reply is 503.
  std::chrono::milliseconds admissionWait{5000};
};

}  // namespace kbpush::kbsink
