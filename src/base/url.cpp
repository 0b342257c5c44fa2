#include "base/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <utility>

#include "base/percent.h"
#include "base/quoting.h"
#include "base/strings.h"

namespace kbpush::base {

namespace {

constexpr std::string_view kMask = "***";

enum class Part { kHost, kZone, kUserInfo, kPath, kFragment };

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isSchemeChar(char c) {
  return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
}

// Characters a host may hold as they are; everything else below 0x80 has to
// be percent-escaped there.
bool allowedInHost(unsigned char c) {
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) || c >= 0x80) {
    return true;
  }
  static constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=:[]<>\"";
  return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

Error escapeError(std::string_view s, std::size_t at) {
  return Error("invalid URL escape " + quote(s.substr(at, 3)));
}

// Resolves the percent-escapes of one part of a URL, with the rules that part
// has for which characters and escapes it may hold.
Result<std::string> unescape(std::string_view s, Part part) {
  const bool hostLike = part == Part::kHost || part == Part::kZone;
  std::optional<Error> badCharacter;
  auto decoded = decodePercent(s, {}, [&](const PercentByte& byte) {
    if (!byte.escaped) {
      if (hostLike && !allowedInHost(byte.value)) {
        badCharacter = Error("invalid character " + quote(s.substr(byte.at, 1)) + " in host name");
        return false;
      }
      return true;
    }
    // A host may only escape non-ASCII bytes (and "%" itself); an IPv6 zone
    // also a blank and the characters a host may hold as they are.
    const bool isPercent = byte.value == '%';
    if (part == Part::kHost) {
      return byte.value >= 0x80 || isPercent;
    }
    return part != Part::kZone || isPercent || byte.value == ' ' || allowedInHost(byte.value);
  });
  if (!decoded) {
    return std::unexpected(badCharacter ? std::move(*badCharacter)
                                        : escapeError(s, decoded.error()));
  }
  return std::move(*decoded);
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) {
    return true;
  }
  return colonPort[0] == ':' && std::all_of(colonPort.begin() + 1, colonPort.end(), isDigit);
}

Error invalidPort(std::string_view colonPort) {
  return Error("invalid port " + quote(colonPort) + " after host");
}

// The decoded "host[:port]" of an authority.
Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      return std::unexpected(Error("missing ']' in host"));
    }
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return std::unexpected(invalidPort(colonPort));
    }
    // An IPv6 zone ("%25" and a name) has looser rules than the address.
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto address = unescape(host.substr(0, zone), Part::kHost);
      if (!address) {
        return address;
      }
      auto zoneName = unescape(host.substr(zone, close - zone), Part::kZone);
      if (!zoneName) {
        return zoneName;
      }
      auto rest = unescape(host.substr(close), Part::kHost);
      if (!rest) {
        return rest;
      }
      return *address + *zoneName + *rest;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return std::unexpected(invalidPort(colonPort));
    }
  }
  return unescape(host, Part::kHost);
}

bool validUserInfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAlpha(c) || isDigit(c) || kAllowed.find(c) != std::string_view::npos;
  });
}

Status parseAuthority(std::string_view authority, ParsedURL& url) {
  const std::size_t at = authority.rfind('@');
  auto hostPort = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!hostPort) {
    return std::unexpected(hostPort.error());
  }
  if (at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    if (!validUserInfo(userInfo)) {
      return std::unexpected(Error("invalid user information"));
    }
    const std::size_t colon = userInfo.find(':');
    auto user = unescape(userInfo.substr(0, colon), Part::kUserInfo);
    if (!user) {
      return std::unexpected(user.error());
    }
    if (colon != std::string_view::npos) {
      auto password = unescape(userInfo.substr(colon + 1), Part::kUserInfo);
      if (!password) {
        return std::unexpected(password.error());
      }
    }
    url.userInfo = std::string(userInfo);
  }

  std::string_view host = *hostPort;
  if (const std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    url.port = std::string(host.substr(colon + 1));
    url.portWritten = true;
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  url.host = std::string(host);
  return {};
}

// Splits a leading scheme off; an empty scheme when the text has none.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isAlpha(c)) {
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return std::unexpected(Error("missing protocol scheme"));
      }
      return std::pair{text.substr(0, i), text.substr(i + 1)};
    }
    if (i == 0 || !isSchemeChar(c)) {
      break;
    }
  }
  return std::pair{std::string_view{}, text};
}

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Everything but the fragment.
Result<ParsedURL> parseWithoutFragment(std::string_view text) {
  if (hasControlByte(text)) {
    return std::unexpected(Error("invalid control character in URL"));
  }
  ParsedURL url;
  if (text == "*") {
    url.path = url.rawPath = "*";
    return url;
  }
  auto split = splitScheme(text);
  if (!split) {
    return std::unexpected(split.error());
  }
  auto [scheme, rest] = *split;
  url.scheme = std::string(scheme);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });

  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme ("mailto:x") is opaque.
      url.opaque = std::string(rest);
      return url;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::unexpected(Error("first path segment in URL cannot contain colon"));
    }
  }

  if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto status = parseAuthority(authority, url); !status) {
      return std::unexpected(status.error());
    }
  }

  auto path = unescape(rest, Part::kPath);
  if (!path) {
    return std::unexpected(path.error());
  }
  url.path = std::move(*path);
  url.rawPath = std::string(rest);
  return url;
}

Error parseError(std::string_view text, const Error& reason) {
  return Error::wrap("invalid URL " + quote(redactURL(text)), reason);
}

// Where the user information of url stands (without its "@"): its offset
// and length, when url starts with a scheme and "://" and its authority
// holds an "@".
std::optional<std::pair<std::size_t, std::size_t>> userInfoSpan(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0 || !isAlpha(url[0]) ||
      !std::all_of(url.begin(), url.begin() + sep, isSchemeChar)) {
    return std::nullopt;
  }
  const std::size_t start = sep + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const std::size_t length = authority.rfind('@');
  if (length == std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{start, length};
}

// Appends the user information with the text after its first ":" (the
// password, even an empty one) written as the mask; without a password the
// user name is the mask, since tokens are often passed as the user name.
void appendMasked(std::string& out, std::string_view userInfo) {
  const std::size_t colon = userInfo.find(':');
  if (colon == std::string_view::npos) {
    if (!userInfo.empty()) {
      out += kMask;
    }
    return;
  }
  out += userInfo.substr(0, colon + 1);
  out += kMask;
}

}  // namespace

std::string urlHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos) {
    return std::string(host);
  }
  return "[" + std::string(host) + "]";
}

bool isLoopbackHost(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  if (equalsIgnoreCase(host, "localhost")) {
    return true;
  }
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string ParsedURL::hostWithPort() const {
  std::string out = urlHost(host);
  if (portWritten) {
    out += ":" + port;
  }
  return out;
}

Result<ParsedURL> parseURL(std::string_view text) {
  const std::size_t hash = text.find('#');
  const std::string_view beforeFragment = text.substr(0, hash);
  auto url = parseWithoutFragment(beforeFragment);
  if (!url) {
    return std::unexpected(parseError(beforeFragment, url.error()));
  }
  if (hash == std::string_view::npos) {
    return url;
  }
  const std::string_view rawFragment = text.substr(hash + 1);
  if (hasControlByte(rawFragment)) {
    return std::unexpected(parseError(text, Error("invalid control character in URL")));
  }
  auto fragment = unescape(rawFragment, Part::kFragment);
  if (!fragment) {
    return std::unexpected(parseError(text, fragment.error()));
  }
  url->fragment = std::move(*fragment);
  return url;
}

std::string redactURL(std::string_view url) {
  const auto span = userInfoSpan(url);
  if (!span) {
    return std::string(url);
  }
  const auto [start, length] = *span;
  std::string out(url.substr(0, start));
  appendMasked(out, url.substr(start, length));
  out += url.substr(start + length);
  return out;
}

std::string stripUserInfo(std::string_view url) {
  const auto span = userInfoSpan(url);
  if (!span) {
    return std::string(url);
  }
  const auto [start, length] = *span;
  return std::string(url.substr(0, start)).append(url.substr(start + length + 1));
}

}  // namespace kbpush::base
