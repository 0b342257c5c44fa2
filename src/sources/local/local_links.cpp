/*
 * Turns a git remote into a base for web links, and joins a base, a ref and a file path into one
 * file's source URI. Remotes in git's ssh forms become https first, then user info is stripped;
 * without a base, the file path alone serves as the URI.
 */
#include "sources/local/local_links.h"

#include "base/percent.h"
#include "base/strings.h"
#include "base/url.h"

namespace kbpush::sources {

namespace {

constexpr std::string_view kGitSuffix = ".git";

void dropGitSuffix(std::string& s) {
  if (s.size() >= kGitSuffix.size() && s.ends_with(kGitSuffix)) {
    s.resize(s.size() - kGitSuffix.size());
  }
}

}  // namespace

std::string normalizeGitRemoteURL(std::string_view remoteURL) {
  std::string s(base::trimSpace(remoteURL));
  dropGitSuffix(s);

  if (s.size() >= 4 && s.starts_with("git@")) {
    std::string_view rest = std::string_view(s).substr(4);
    auto colon = rest.find(':');
    if (colon != std::string_view::npos) {
      std::string_view host = rest.substr(0, colon);
      std::string_view path = rest.substr(colon + 1);
      if (path.starts_with('/')) {
        path.remove_prefix(1);
      }
      // The colon separates host from path here, so git@host:team/kb.git gives the host "host" and
      // the path "team/kb".
      return "https://" + std::string(host) + "/" + std::string(path);
    }
  }

  if (s.size() >= 10 && s.starts_with("ssh://git@")) {
    auto parsed = base::parseURL(s);
    if (parsed && !parsed->host.empty()) {
      std::string path = parsed->path;
      dropGitSuffix(path);
      return "https://" + parsed->hostWithPort() + path;
    }
    return s;
  }
  return s;
}

std::string linkBaseFromRemote(std::string_view remoteURL) {
  // An https remote passes through normalizing with any user name or password still in it, so
  // stripping comes last.
  return base::stripUserInfo(normalizeGitRemoteURL(remoteURL));
}

std::string escapeURLPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + path.size() / 4);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // Segments are escaped one by one to keep the slashes between them. For the last one the count
    // is huge, and substr cuts it to what remains.
    out += base::escapePathSegment(path.substr(start, slash - start));
    if (slash == std::string_view::npos) {
      return out;
    }
    out.push_back('/');
    start = slash + 1;
  }
}

std::string buildLocalSourceURI(std::string_view sourceBaseURI, std::string_view ref,
                                std::string_view filePath) {
  if (sourceBaseURI.empty()) {
    return std::string(filePath);
  }
  // A base ending in "/" is taken as a complete prefix, so neither "/blob/" nor the ref is added.
  if (sourceBaseURI.ends_with('/')) {
    return std::string(sourceBaseURI) + escapeURLPath(filePath);
  }
  return std::string(sourceBaseURI) + "/blob/" + base::escapePathSegment(ref) + "/" +
         escapeURLPath(filePath);
}

}  // namespace kbpush::sources
