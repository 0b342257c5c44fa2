/*
 * Answers git's smart HTTP requests by running the real git as a CGI child for each one. A request
 * passes a path check, is recorded, must carry the expected Basic credentials, and only then
 * reaches the child, whose output is split into status, headers and body. Records are kept under a
 * mutex, while the child runs outside it. The repositories served are bare clones prepared
 * beforehand with the settings that git needs for partial fetches.
 */
#include "fakes/git_http_backend.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/base64.h"
#include "base/percent.h"
#include "base/pipe_process.h"
#include "base/process.h"
#include "base/strings.h"

namespace kbpush::fakes {

namespace {

// Compares names without regard to case, as HTTP requires, and returns the first match. A missing
// header and an empty one both give "". The casts matter because tolower is undefined for negative
// char values.
std::string headerValue(const RecordedRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return {};
}

// Nothing of the test's own git set-up reaches the server's git.
const std::vector<std::string> kServerScrub = {
    "GIT_DIR",          "GIT_WORK_TREE",        "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT", "GIT_OBJECT_DIRECTORY", "GIT_INDEX_FILE"};

// The static is initialised once, thread-safely, on the first call, so later changes to PATH do
// not alter the result.
std::string realGit() {
  static const std::string git = [] {
    auto found = base::findProgram("git", base::programSearchPath());
    return found ? *found : std::string("/usr/bin/git");
  }();
  return git;
}

}  // namespace

// The whole header value is built once, so checking a request is a plain string comparison: user
// "u" and token "t" give "Basic dTp0".
GitHttpBackend::GitHttpBackend(std::string projectRoot, std::string user, std::string token)
    : projectRoot_(std::move(projectRoot)),
      expected_("Basic " + base::base64Encode(user + ":" + token)) {
  realGit();  // found now, before a test puts a recording git first on PATH
}

std::optional<GitHttpReply> GitHttpBackend::serve(const RecordedRequest& request) {
  // Decoding comes before the checks, so an encoded "%2e%2e" is caught as "..". A path with a
  // broken escape is turned down like one outside a repository.
  const auto path = base::unescapePercent(request.path);
  if (!path || path->find(".git/") == std::string::npos || path->find("..") != std::string::npos) {
    return std::nullopt;
  }
  const std::string authorization = headerValue(request, "Authorization");
  {
    // Recording precedes the credential check, so refused requests appear in authorizations_ too,
    // and a refused POST still counts as a fetch.
    std::lock_guard lock(mutex_);
    authorizations_.push_back(authorization);
    if (request.method == "POST" && path->ends_with("/git-upload-pack")) {
      ++fetches_;
    }
  }
  if (authorization != expected_) {
    return GitHttpReply{.status = 401,
                        .headers = {{"WWW-Authenticate", "Basic realm=\"fake\""}},
                        .body = "HTTP Basic: Access denied\n",
                        .contentType = "text/plain"};
  }

  base::ProcessOptions env{.removeEnv = kServerScrub};
  // http-backend finds the repository by joining PATH_INFO to GIT_PROJECT_ROOT.
  // GIT_HTTP_EXPORT_ALL spares each repository a git-daemon-export-ok file, and the two config
  // entries keep the machine's own git settings out.
  env.extraEnv = {{"GIT_PROJECT_ROOT", projectRoot_},
                  {"GIT_HTTP_EXPORT_ALL", "1"},
                  {"GIT_CONFIG_NOSYSTEM", "1"},
                  {"GIT_CONFIG_GLOBAL", "/dev/null"},
                  {"GATEWAY_INTERFACE", "CGI/1.1"},
                  {"SERVER_PROTOCOL", "HTTP/1.1"},
                  {"REMOTE_ADDR", "127.0.0.1"},
                  {"REQUEST_METHOD", request.method},
                  {"PATH_INFO", *path},
                  {"QUERY_STRING", request.query},
                  {"CONTENT_TYPE", headerValue(request, "Content-Type")},
                  {"CONTENT_LENGTH", std::to_string(request.body.size())},
                  {"HTTP_GIT_PROTOCOL", headerValue(request, "Git-Protocol")}};
  // The server library may have inflated a gzip body already.
  if (request.body.starts_with("\x1f\x8b")) {
    // The choice rests on the body's first bytes and not on the request's Content-Encoding header,
    // which would be wrong for a body already inflated.
    env.extraEnv.emplace_back("HTTP_CONTENT_ENCODING", "gzip");
  }
  auto backend =
      base::PipeProcess::start(realGit(), {realGit(), "http-backend"}, base::ChildInput::kPipe,
                               base::ChildErrors::kDiscard, env);
  if (!backend) {
    return GitHttpReply{.status = 500, .body = backend.error().message()};
  }
  // Input is written on a second thread because the child may produce output before it has read
  // everything; with both pipes full, a single thread would block forever. Closing the input gives
  // the child its end of file.
  std::thread writer([&] {
    (void)backend->write(request.body);
    backend->closeInput();
  });
  std::string output;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    auto got = backend->read(buffer.data(), buffer.size());
    if (!got || *got == 0) {
      break;
    }
    output.append(buffer.data(), *got);
  }
  // The thread uses backend and request by reference, so it has to finish before either goes away.
  writer.join();
  backend->wait();

  GitHttpReply reply;
  // A blank line ends the CGI headers, written with CRLF or with bare LF; bodyStart skips four or
  // two characters accordingly.
  std::size_t headerEnd = output.find("\r\n\r\n");
  std::size_t bodyStart = headerEnd + 4;
  if (headerEnd == std::string::npos) {
    headerEnd = output.find("\n\n");
    bodyStart = headerEnd + 2;
  }
  if (headerEnd == std::string::npos) {
    return GitHttpReply{.status = 500, .body = "http-backend gave no headers"};
  }
  // Splitting at LF leaves a CR on each line of CRLF output, which trimSpace removes.
  for (const std::string& line : base::splitKeepEmpty(output.substr(0, headerEnd), '\n')) {
    const std::string_view text = base::trimSpace(line);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string name(text.substr(0, colon));
    const std::string value(base::trimSpace(text.substr(colon + 1)));
    if (name == "Status") {
      // stoi stops at the first non-digit, so "404 Not Found" gives 404. CGI output without a
      // Status line keeps the default 200.
      reply.status = std::stoi(value);
    } else if (name == "Content-Type") {
      reply.contentType = value;
    } else {
      reply.headers.emplace_back(name, value);
    }
  }
  reply.body = output.substr(bodyStart);
  return reply;
}

std::vector<std::string> GitHttpBackend::authorizations() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

int GitHttpBackend::fetches() const {
  std::lock_guard lock(mutex_);
  return fetches_;
}

// --no-local sends the clone through git's normal transport instead of copying or hard-linking
// object files. The settings then permit object filters and wants for any object id, and turn
// pushes off.
void makeServedRepository(const std::string& workingRepository, const std::string& bareDir) {
  const std::string git = realGit();
  const base::ProcessOptions env{.removeEnv = kServerScrub};
  (void)base::runProcess({git, "clone", "-q", "--bare", "--no-local", workingRepository, bareDir},
                         env);
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"uploadpack.allowFilter", "true"},
                                                        {"uploadpack.allowAnySHA1InWant", "true"},
                                                        {"http.receivepack", "false"}}) {
    (void)base::runProcess({git, "--git-dir=" + bareDir, "config", key, value}, env);
  }
}

}  // namespace kbpush::fakes
