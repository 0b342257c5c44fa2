// A small RFC 3986 URL reader, enough to rewrite git remotes and to check
// URLs before a request, the masking of credentials in URLs we show, and
// what hosts are: how a URL writes one, and whether it is this machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kbpush::base {

struct ParsedURL {
  std::string scheme;                   // lower-cased
  std::string opaque;                   // "x" of "scheme:x" when x does not start with "/"
  std::optional<std::string> userInfo;  // raw, without the "@"
  std::string host;                     // decoded, without the port or IPv6 brackets
  std::string port;                     // digits only, may be empty
  bool portWritten = false;             // a ":" followed the host, even with no digits
  std::string path;                     // decoded
  std::string rawPath;                  // as written
  std::optional<std::string> query;     // raw; present (maybe empty) when "?" was written
  std::optional<std::string> fragment;  // decoded; present when "#" was written

  // The authority without user information: host (in brackets when it is an
  // IPv6 address), plus ":" and the port when one was written.
  std::string hostWithPort() const;
};

// Parses an absolute or relative URL. Fails (with messages of the form
// invalid URL "URL": reason, the URL's credentials masked) on a control character, a
// scheme missing before ":", a colon in the first segment of a relative path,
// a port that is not a number, a bad character in the host, or a bad
// percent-escape.
Result<ParsedURL> parseURL(std::string_view text);

// The URL with its secret written as "***": the password when there is one
// (https://user:***@host/...), else the user name (https://***@host/...).
// Text without user information comes back unchanged.
std::string redactURL(std::string_view url);

// A host as a URL writes it: an IPv6 address in brackets, any other as it is.
std::string urlHost(std::string_view host);

// localhost, 127.0.0.0/8 or the IPv6 loopback address, with or without the
// brackets a URL puts around an IPv6 address.
bool isLoopbackHost(std::string_view host);

// Drops the user information (name, password and its "@") from a URL of any
// scheme ("scheme://user@host..."); text of another form comes back unchanged.
std::string stripUserInfo(std::string_view url);

}  // namespace kbpush::base
