/*
 * Decides from header values alone whether a request names a loopback address, and compares
 * secrets. The origin check strips the scheme and passes the rest to the host check, so both
 * accept the same hosts and ports.
 */
#include "kbsink/request_guard.h"

#include <cstddef>
#include <optional>

#include "base/url.h"

namespace kbpush::kbsink {

bool isLoopbackHostHeader(std::string_view value) {
  std::string_view host = value;
  std::optional<std::string_view> port;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    // For "[::1]:80" the host is "::1" and the rest ":80", which leaves "80" as the port.
    host = value.substr(1, close - 1);
    // Only an IPv6 address goes in brackets.
    if (host.find(':') == std::string_view::npos) {
      return false;
    }
    if (const std::string_view rest = value.substr(close + 1); !rest.empty()) {
      if (!rest.starts_with(':')) {
        return false;
      }
      port = rest.substr(1);
    }
  } else if (const auto colon = value.find(':'); colon != std::string_view::npos) {
    // An IPv6 address without brackets leaves colons in the port, which
    // then fails as one.
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  // A colon must be followed by one to five digits, so "localhost:" is refused.
  if (port && (port->empty() || port->size() > 5 ||
               port->find_first_not_of("0123456789") != std::string_view::npos)) {
    return false;
  }
  return base::isLoopbackHost(host);
}

bool isLoopbackOrigin(std::string_view origin) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (origin.starts_with(scheme)) {
      return isLoopbackHostHeader(origin.substr(scheme.size()));
    }
  }
  return false;
}

bool constantTimeEquals(std::string_view given, std::string_view expected) {
  // The length difference is recorded first because the loop runs over `expected` alone: "abcd"
  // against "abc" differs nowhere in it.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char g = i < given.size() ? given[i] : '\0';
    diff |= static_cast<unsigned char>(g ^ expected[i]);
  }
  return diff == 0;
}

}  // namespace kbpush::kbsink
