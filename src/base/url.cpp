#include "base/url.h"

#include "base/percent.h"

#include <algorithm>

#include "base/quoting.h"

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
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c != '%') {
      if (hostLike && !allowedInHost(c)) {
        return std::unexpected(
            Error("invalid character " + quote(s.substr(i, 1)) + " in host name"));
      }
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || hexDigitValue(s[i + 1]) < 0 || hexDigitValue(s[i + 2]) < 0) {
      return std::unexpected(escapeError(s, i));
    }
    const auto value =
        static_cast<unsigned char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2]));
    const bool isPercent = s.substr(i, 3) == "%25";
    // A host may only escape non-ASCII bytes (and "%" itself); an IPv6 zone
    // also a blank and the characters a host may hold as they are.
    if (part == Part::kHost && value < 0x80 && !isPercent) {
      return std::unexpected(escapeError(s, i));
    }
    if (part == Part::kZone && !isPercent && value != ' ' && !allowedInHost(value)) {
      return std::unexpected(escapeError(s, i));
    }
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return out;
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

// Where the authority of text starts ("scheme://" skipped), or npos when text
// does not start with a scheme followed by "://".
std::size_t authorityStart(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0 || !isAlpha(text[0]) ||
      !std::all_of(text.begin(), text.begin() + sep, isSchemeChar)) {
    return std::string_view::npos;
  }
  return sep + 3;
}

// The user-information part of the authority that starts at text[start] and
// ends at the first of endChars: its length, or npos without one.
std::size_t userInfoLength(std::string_view text, std::size_t start, std::string_view endChars) {
  const std::size_t end = text.find_first_of(endChars, start);
  const std::string_view authority =
      text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  return authority.rfind('@');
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

std::string ParsedURL::hostWithPort() const {
  std::string out;
  if (host.find(':') != std::string::npos) {
    out = "[" + host + "]";
  } else {
    out = host;
  }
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
  const std::size_t start = authorityStart(url);
  if (start == std::string_view::npos) {
    return std::string(url);
  }
  const std::size_t length = userInfoLength(url, start, "/?#");
  if (length == std::string_view::npos) {
    return std::string(url);
  }
  std::string out(url.substr(0, start));
  appendMasked(out, url.substr(start, length));
  out += url.substr(start + length);
  return out;
}

std::string stripUserInfo(std::string_view url) {
  const std::size_t start = authorityStart(url);
  if (start == std::string_view::npos) {
    return std::string(url);
  }
  const std::size_t length = userInfoLength(url, start, "/?#");
  if (length == std::string_view::npos) {
    return std::string(url);
  }
  std::string out(url.substr(0, start));
  out += url.substr(start + length + 1);
  return out;
}

}  // namespace kbpush::base
