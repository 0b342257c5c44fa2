#include "sources/git_clone.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "base/url.h"

namespace kbpush::sources {

namespace {

namespace fs = std::filesystem;

// What git tells of a failed transfer is kept up to this much, its end.
constexpr std::size_t kWordsKept = 64 * 1024;

std::string effectivePort(const base::ParsedURL& url) {
  if (!url.port.empty()) {
    return url.port;
  }
  return url.scheme == "https" ? "443" : "80";
}

// The parts of git's output that say what went wrong: its "fatal:" and
// "error:" lines, or else its last line, with every secret masked.
std::string gitWords(std::string_view output, const std::vector<std::string>& secrets) {
  std::vector<std::string_view> said;
  std::string_view last;
  for (std::string_view rest = output; !rest.empty();) {
    const std::size_t end = rest.find_first_of("\r\n");
    const std::string_view line = base::trimSpace(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty()) {
      continue;
    }
    last = line;
    if (line.starts_with("fatal: ") || line.starts_with("error: ")) {
      said.push_back(line);
    }
  }
  if (said.empty() && !last.empty()) {
    said.push_back(last);
  }
  std::string words;
  for (std::string_view line : said) {
    if (!words.empty()) {
      words += "; ";
    }
    words += line;
  }
  for (const std::string& secret : secrets) {
    for (std::size_t at = 0;
         !secret.empty() && (at = words.find(secret, at)) != std::string::npos;) {
      words.replace(at, secret.size(), "***");
      at += 3;
    }
  }
  return base::escapeControls(words);
}

// Runs a git that talks to the host. Its progress reaches our standard
// error when that is a terminal; what it says is kept for the message.
base::Status transfer(const Git& git, std::vector<std::string> args, std::string_view input,
                      const std::vector<std::string>& secrets, const std::string& what) {
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  auto started = git.start(args, input.empty() ? base::ChildInput::kNone : base::ChildInput::kPipe,
                           {}, base::ChildErrors::kPipe);
  if (!started) {
    return base::failWrap(what, started.error());
  }
  base::PipeProcess& child = *started;
  const base::InterruptibleChild interruptible(child.pid());
  if (!input.empty()) {
    // git reads all of its input before it says anything.
    (void)child.write(input);
    child.closeInput();
  }
  std::string words;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    auto chunk = child.readEither(buffer.data(), buffer.size());
    if (!chunk || chunk->size == 0) {
      break;
    }
    if (!chunk->fromErr) {
      continue;
    }
    if (terminal) {
      for (std::size_t written = 0; written < chunk->size;) {
        const ssize_t n = ::write(STDERR_FILENO, buffer.data() + written, chunk->size - written);
        if (n <= 0) {
          break;
        }
        written += static_cast<std::size_t>(n);
      }
    }
    words.append(buffer.data(), chunk->size);
    if (words.size() > 2 * kWordsKept) {
      words.erase(0, words.size() - kWordsKept);
    }
  }
  const base::ProcessOutput status = child.wait();
  if (status.succeeded()) {
    return {};
  }
  const std::string said = gitWords(words, secrets);
  return base::failf("{}: {}", what, said.empty() ? "git " + status.statusText() : said);
}

std::string progressFlag() {
  return ::isatty(STDERR_FILENO) == 1 ? "--progress" : "--quiet";
}

// Every command of the clone's door: the token for the clone's origin
// only, and nothing of the user's own git set-up that could send it, or
// the clone, elsewhere (an insteadOf, a credential helper, a prompt).
base::ProcessOptions cloneEnvironment(const base::ParsedURL& url, const std::string& header) {
  const std::string origin = url.scheme + "://" + url.hostWithPort() + "/";
  const std::vector<std::pair<std::string, std::string>> config = {
      {"http." + origin + ".extraHeader", header},
      {"credential.helper", ""},
      {"http.followRedirects", "false"},
      {"protocol.version", "2"},
      {"core.hooksPath", "/dev/null"},
      // A host that falls silent ends the transfer instead of holding the
      // run for ever; a slow one is still read.
      {"http.lowSpeedLimit", "1"},
      {"http.lowSpeedTime", "600"},
  };
  base::ProcessOptions env;
  env.extraEnv = {
      {"GIT_CONFIG_NOSYSTEM", "1"},       {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_TERMINAL_PROMPT", "0"},       {"GIT_ASKPASS", ""},
      {"GIT_ALLOW_PROTOCOL", url.scheme}, {"GIT_PROTOCOL_FROM_USER", "0"},
      {"GIT_TRACE_REDACT", "1"},          {"GIT_CONFIG_COUNT", std::to_string(config.size())},
  };
  for (std::size_t i = 0; i < config.size(); ++i) {
    env.extraEnv.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", i), config[i].first);
    env.extraEnv.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", i), config[i].second);
  }
  env.removeEnv = {"SSH_ASKPASS", "GIT_TRACE_CURL", "GIT_CURL_VERBOSE", "GIT_TEMPLATE_DIR"};
  return env;
}

// Where the cache keeps a repository: its host, then its path, one bare
// repository per clone URL. A path part that would climb out is refused.
base::Result<std::string> cacheKey(const base::ParsedURL& url) {
  std::string key = base::toLowerSimple(url.host) + (url.port.empty() ? "" : "_" + url.port);
  std::string_view path = url.path;
  while (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  while (path.ends_with('/')) {
    path.remove_suffix(1);
  }
  for (const std::string& part : base::splitKeepEmpty(std::string(path), '/')) {
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) {
      return base::failf("cannot keep {} in the cache: its path has a part {}", url.path,
                         part.empty() ? "that is empty" : "\"" + part + "\"");
    }
    key += "/" + part;
  }
  if (!key.ends_with(".git")) {
    key += ".git";
  }
  return key;
}

base::Result<base::UniqueFd> lockFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return std::unexpected(base::systemError("cannot open the cache lock " + path, errno));
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return std::unexpected(base::systemError("cannot lock " + path, errno));
    }
  }
  return fd;
}

}  // namespace

base::Result<std::string> cloneURLFor(std::string_view cloneURL, std::string_view apiRoot) {
  if (cloneURL.empty()) {
    return base::fail("the repository's description names no clone URL");
  }
  const std::string shown = base::redactURL(cloneURL);
  auto clone = base::parseURL(cloneURL);
  if (!clone) {
    return base::failWrap(fmt::format("invalid clone URL {}", base::escapeControls(shown)),
                          clone.error());
  }
  auto api = base::parseURL(apiRoot);
  if (!api) {
    return std::unexpected(api.error());
  }
  if (clone->scheme != "https" && clone->scheme != "http") {
    return base::failf("refusing to clone {}: git reads hosted repositories over http(s) only",
                       base::escapeControls(shown));
  }
  std::string apiHost = base::toLowerSimple(api->host);
  if (apiHost == "api.github.com") {
    apiHost = "github.com";
  }
  if (clone->scheme != api->scheme || base::toLowerSimple(clone->host) != apiHost ||
      effectivePort(*clone) != effectivePort(*api)) {
    return base::failf("refusing to clone {}: the token goes only to {}://{}",
                       base::escapeControls(shown), api->scheme,
                       apiHost + (api->port.empty() ? "" : ":" + api->port));
  }
  return base::stripUserInfo(cloneURL);
}

ClonedRepository::ClonedRepository(Git git, std::string branch, std::vector<std::string> secrets,
                                   std::optional<base::ScratchDirectory> scratch,
                                   base::UniqueFd lock)
    : git_(std::move(git)),
      branch_(std::move(branch)),
      secrets_(std::move(secrets)),
      scratch_(std::move(scratch)),
      lock_(std::move(lock)) {}

base::Status ClonedRepository::fetchMissing(const std::vector<std::string>& oids) const {
  auto promisor = git_.collect({"config", "--bool", "remote.origin.promisor"});
  if (oids.empty() || !promisor || base::trimSpace(promisor->out) != "true") {
    return {};
  }
  // Asked without fetching anything: a partial clone would otherwise fetch
  // each missing blob as it is named.
  auto listed = git_.run({"rev-list", "--objects", "--missing=print", ref(), "--"});
  if (!listed) {
    return base::failWrap(fmt::format("failed to fetch the files of {}", branch_), listed.error());
  }
  std::unordered_set<std::string_view> missing;
  for (std::string_view rest = *listed; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.starts_with('?')) {
      missing.insert(line.substr(1));
    }
  }
  std::string wanted;
  std::unordered_set<std::string_view> asked;
  for (const std::string& oid : oids) {
    if (missing.contains(oid) && asked.insert(oid).second) {
      wanted += oid + "\n";
    }
  }
  if (wanted.empty()) {
    return {};
  }
  // How git itself fetches the objects a partial clone lacks, for all of
  // them in one request.
  return transfer(git_,
                  {"-c", "fetch.negotiationAlgorithm=noop", "fetch", progressFlag(), "--no-tags",
                   "--no-write-fetch-head", "--recurse-submodules=no", "--filter=blob:none",
                   "--stdin", "origin"},
                  wanted, secrets_, fmt::format("failed to fetch the files of {}", branch_));
}

base::Result<std::unique_ptr<ClonedRepository>> cloneRepository(const CloneSource& source,
                                                                const HostedFetch& fetch) {
  auto url = cloneURLFor(source.cloneURL, source.apiRoot);
  if (!url) {
    return std::unexpected(url.error());
  }
  auto parsed = base::parseURL(*url);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  const std::string basic = base::base64Encode(source.tokenUser + ":" + source.token);
  const std::vector<std::string> secrets = {source.token, basic};
  const base::ProcessOptions env = cloneEnvironment(*parsed, "Authorization: Basic " + basic);
  const std::string what = fmt::format("failed to clone {}", base::escapeControls(*url));
  // Started in the scratch directory: "git --git-dir=X clone" would take X
  // for the repository to clone into, whatever the arguments say.
  const auto cloneInto = [&](const base::ScratchDirectory& scratch, const std::string& dir) {
    return transfer(Git(scratch.path(), Git::Layout::kWorkingCopy, env),
                    {"clone", "--bare", "--single-branch", "--branch", source.branch, "--no-tags",
                     "--filter=blob:none", "--template=", progressFlag(), "--", *url, dir},
                    {}, secrets, what);
  };

  if (fetch.cacheDir.empty()) {
    auto scratch = base::ScratchDirectory::make("kbpush-clone-");
    if (!scratch) {
      return base::failWrap(what, scratch.error());
    }
    const std::string dir = scratch->path() + "/repository.git";
    if (auto cloned = cloneInto(*scratch, dir); !cloned) {
      return std::unexpected(cloned.error());
    }
    return std::make_unique<ClonedRepository>(Git(dir, Git::Layout::kBare, env), source.branch,
                                              secrets, std::move(*scratch), base::UniqueFd());
  }

  auto key = cacheKey(*parsed);
  if (!key) {
    return std::unexpected(key.error());
  }
  auto cacheDir = base::absolutePath(fetch.cacheDir);
  if (!cacheDir) {
    return std::unexpected(cacheDir.error());
  }
  const std::string kept = *cacheDir + "/" + *key;
  std::error_code made;
  fs::create_directories(fs::path(kept).parent_path(), made);
  if (made) {
    return base::failf("cannot make the cache directory {}: {}",
                       fs::path(kept).parent_path().string(), made.message());
  }
  auto lock = lockFile(kept + ".lock");
  if (!lock) {
    return std::unexpected(lock.error());
  }
  const Git git(kept, Git::Layout::kBare, env);
  std::error_code ignored;
  if (fs::is_directory(kept, ignored)) {
    // The URL is written again in case the host moved the repository; it
    // carries no credentials.
    if (auto set = git.run({"config", "remote.origin.url", *url}); !set) {
      return base::failWrap(what, set.error());
    }
    const std::string refspec = "+refs/heads/" + source.branch + ":refs/heads/" + source.branch;
    if (auto fetched = transfer(git, {"fetch", progressFlag(), "--no-tags", "origin", refspec}, {},
                                secrets, what);
        !fetched) {
      return std::unexpected(fetched.error());
    }
  } else {
    // Cloned beside its place and moved there whole, so a cache never holds
    // half a clone.
    auto scratch = base::ScratchDirectory::make(".kbpush-clone-", fs::path(kept).parent_path());
    if (!scratch) {
      return base::failWrap(what, scratch.error());
    }
    const std::string dir = scratch->path() + "/repository.git";
    if (auto cloned = cloneInto(*scratch, dir); !cloned) {
      return std::unexpected(cloned.error());
    }
    fs::rename(dir, kept, made);
    if (made) {
      return base::failf("cannot keep the clone in {}: {}", kept, made.message());
    }
  }
  return std::make_unique<ClonedRepository>(git, source.branch, secrets, std::nullopt,
                                            std::move(*lock));
}

}  // namespace kbpush::sources
