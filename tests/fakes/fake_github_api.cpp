/*
 * Serves a small in-memory repository over loopback HTTP. The server callback logs a request,
 * offers it to the test's handler and otherwise calls modelReply(), which strips the root, decodes
 * the path and lets answer() pick the route. answer() reads trees and commits from an index that
 * index() derives from branches_ on demand and that addFile() and addSubmodule() drop. mutex_
 * guards all of this; index() and answer() expect it held, while modelReply() takes it itself.
 */
#include "fakes/fake_github_api.h"

#include <httplib.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/percent.h"
#include "base/strings.h"

namespace kbpush::fakes {

using nlohmann::json;

namespace {

// 40 hex digits derived from the text, so equal trees get equal SHAs the
// way git's do.
std::string sha40(std::string_view text) {
  // FNV-1a over the bytes, with the seed mixed into the starting value so that one text yields
  // three different hashes. The cast keeps bytes from 0x80 up from being sign-extended where char
  // is signed, which would make SHAs differ between platforms.
  const auto fnv = [&](std::uint64_t seed) {
    std::uint64_t hash = 14695981039346656037ull ^ seed;
    for (const char c : text) {
      hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return hash;
  };
  // Two hashes give 16 digits each and the top half of the third gives 8; without the shift the
  // last field could grow to 16.
  return fmt::format("{:016x}{:016x}{:08x}", fnv(1), fnv(2), fnv(3) >> 32);
}

// A query as the server reads it: "+" a blank, %XX a byte.
std::map<std::string, std::string> parseQuery(const std::string& raw) {
  std::map<std::string, std::string> query;
  for (const auto& pair : base::splitKeepEmpty(raw, '&')) {
    if (pair.empty()) {
      continue;
    }
    const auto eq = pair.find('=');
    std::string key = pair.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    // Blanks are restored before escapes are decoded, so an escaped plus survives: "a%2Bb+c"
    // becomes "a+b c".
    std::replace(key.begin(), key.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    // A malformed escape leaves the text undecoded, and a repeated key keeps its last value.
    query[base::unescapePercent(key).value_or(key)] = base::unescapePercent(value).value_or(value);
  }
  return query;
}

// GitHub wraps base64 content at 60 characters a line.
std::string wrappedBase64(std::string_view content) {
  const std::string encoded = base::base64Encode(content);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 60 + 1);
  // The last line may be shorter but also ends in a newline: 90 bytes encode to 120 characters and
  // come out as two lines, 122 characters.
  for (std::size_t i = 0; i < encoded.size(); i += 60) {
    out.append(encoded, i, 60);
    out.push_back('\n');
  }
  return out;
}

GitHubReply jsonReply(const json& body, int status = 200) {
  return {status, body.dump(), {}};
}

GitHubReply notFound(const std::string& message = "Not Found") {
  return jsonReply({{"message", message},
                    {"documentation_url", "https://docs.github.com/rest"},
                    {"status", "404"}},
                   404);
}

}  // namespace

// Built from branches_ alone and replaced as a whole, so the maps agree with each other. Equal
// directories, even on different branches, share one entry in trees.
struct FakeGitHubAPI::Index {
  std::map<std::string, json> trees;                 // tree SHA -> entries
  std::map<std::string, std::string> commitTrees;    // commit SHA -> root tree SHA
  std::map<std::string, std::string> branchCommits;  // branch -> commit SHA
  std::map<std::pair<std::string, std::string>, std::string> directories;  // (branch, dir)
};

FakeGitHubAPI::FakeGitHubAPI(std::string root)
    : root_(std::move(root)), server_([this](const httplib::Request& req, httplib::Response& res) {
        const RecordedRequest request = recordRequest(req);
        Handler handler;
        {
          // The lock covers only the log entry and the copy of the handler. The handler runs
          // unlocked, since it may call modelReply(), which takes this non-recursive mutex; the
          // copy lets setHandler() replace handler_ during a call.
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
          handler = handler_;
        }
        std::optional<GitHubReply> reply;
        if (handler) {
          reply = handler(request);
        }
        if (!reply) {
          reply = modelReply(request);
        }
        res.status = reply->status;
        for (const auto& [name, value] : reply->headers) {
          res.set_header(name, value);
        }
        res.set_content(reply->body, reply->contentType.c_str());
      }) {}

FakeGitHubAPI::~FakeGitHubAPI() = default;

std::string FakeGitHubAPI::serverURL() const {
  return server_.url();
}

std::string FakeGitHubAPI::apiRoot() const {
  return server_.url() + root_;
}

void FakeGitHubAPI::setRepository(Repository repository) {
  std::lock_guard lock(mutex_);
  repository_ = std::move(repository);
}

// Adding a path again replaces the file. New content changes the SHAs of the directories above it
// and of the commit, so SHAs fetched earlier may then get a 404.
void FakeGitHubAPI::addFile(const std::string& branch, const std::string& path, std::string content,
                            std::string date) {
  std::lock_guard lock(mutex_);
  branches_[branch][path] = File{std::move(content), std::move(date)};
  index_.reset();
}

void FakeGitHubAPI::addSubmodule(const std::string& branch, const std::string& path) {
  std::lock_guard lock(mutex_);
  // The empty date keeps a submodule out of the /commits reply, and the flag makes /contents/
  // answer 404 for it.
  branches_[branch][path] = File{"", "", true};
  index_.reset();
}

std::string FakeGitHubAPI::treeSHA(const std::string& branch, const std::string& directory) {
  std::lock_guard lock(mutex_);
  const auto& directories = index().directories;
  const auto it = directories.find({branch, directory});
  return it == directories.end() ? std::string() : it->second;
}

std::string FakeGitHubAPI::commitSHA(const std::string& branch) {
  std::lock_guard lock(mutex_);
  const auto& commits = index().branchCommits;
  const auto it = commits.find(branch);
  return it == commits.end() ? std::string() : it->second;
}

void FakeGitHubAPI::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeGitHubAPI::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeGitHubAPI::requestsEndingWith(const std::string& suffix) const {
  std::vector<RecordedRequest> matching;
  for (auto& request : requests()) {
    if (request.path.ends_with(suffix)) {
      matching.push_back(std::move(request));
    }
  }
  return matching;
}

// Trees are built from the files' paths, bottom up, each named by the SHA
// of its entries.
const FakeGitHubAPI::Index& FakeGitHubAPI::index() {
  // The caller must hold mutex_, and the reference is good only until a file or submodule is
  // added.
  if (index_) {
    return *index_;
  }
  auto built = std::make_shared<Index>();
  for (const auto& [branch, files] : branches_) {
    // directory -> name -> the file, or nullptr for a subdirectory
    std::map<std::string, std::map<std::string, const File*>> children;
    children[""];
    for (const auto& [path, file] : files) {
      const auto parts = base::splitKeepEmpty(path, '/');
      std::string directory;
      // For "docs/a/b.md" this enters "docs" under "", "a" under "docs" and "b.md" under "docs/a";
      // only the last part carries the file. The pointers lead into branches_, which the held lock
      // keeps unchanged.
      for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        children[directory][parts[i]] = last ? &file : nullptr;
        directory = directory.empty() ? parts[i] : directory + "/" + parts[i];
      }
    }
    // A std::function, because the lambda calls itself. A subdirectory's SHA is part of the text
    // its parent is hashed from, so a change deep down alters each SHA up to the root.
    std::function<std::string(const std::string&)> build = [&](const std::string& directory) {
      json entries = json::array();
      for (const auto& [name, file] : children[directory]) {
        const std::string path = directory.empty() ? name : directory + "/" + name;
        if (file == nullptr) {
          entries.push_back(
              {{"path", name}, {"mode", "040000"}, {"type", "tree"}, {"sha", build(path)}});
        } else if (file->submodule) {
          entries.push_back({{"path", name},
                             {"mode", "160000"},
                             {"type", "commit"},
                             {"sha", sha40("submodule " + path)}});
        } else {
          entries.push_back({{"path", name},
                             {"mode", "100644"},
                             {"type", "blob"},
                             {"sha", sha40("blob " + file->content)},
                             {"size", file->content.size()}});
        }
      }
      // The hash must be taken before the next line moves the entries away.
      const std::string sha = sha40("tree " + entries.dump());
      built->trees[sha] = std::move(entries);
      built->directories[{branch, directory}] = sha;
      return sha;
    };
    const std::string rootTree = build("");
    // The branch name goes into the commit SHA, so two branches with the same files share a root
    // tree but have different commits.
    const std::string commit = sha40("commit " + branch + " " + rootTree);
    built->commitTrees[commit] = rootTree;
    built->branchCommits[branch] = commit;
  }
  index_ = built;
  return *index_;
}

GitHubReply FakeGitHubAPI::modelReply(const RecordedRequest& request) {
  if (request.method != "GET" || !request.path.starts_with(root_)) {
    return notFound();
  }
  const std::string relative = request.path.substr(root_.size());
  // Decoded in one go, so an escaped slash equals a plain one: "contents/a%2Fb.md" and
  // "contents/a/b.md" name the same file.
  const auto decoded = base::unescapePercent(relative);
  if (!decoded) {
    return jsonReply({{"message", "Bad Request"}}, 400);
  }
  std::lock_guard lock(mutex_);
  return answer(*decoded, parseQuery(request.query));
}

// The caller must hold mutex_. Routes compare what follows the repository name, so
// "repos/acme/tools2" leaves "2", matches none and ends at the last 404.
GitHubReply FakeGitHubAPI::answer(const std::string& path,
                                  const std::map<std::string, std::string>& query) {
  const Repository& repo = repository_;
  const std::string prefix = "repos/" + repo.owner + "/" + repo.name;
  if (!path.starts_with(prefix)) {
    return notFound();
  }
  const std::string rest = path.substr(prefix.size());
  const Index& idx = index();
  const auto lookup = [](const auto& map, const auto& key) -> const auto* {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  };

  if (rest.empty()) {
    json body = {{"id", 1},
                 {"name", repo.name},
                 {"full_name", repo.owner + "/" + repo.name},
                 {"html_url", repo.htmlURL},
                 {"private", false}};
    if (!repo.defaultBranch.empty()) {
      body["default_branch"] = repo.defaultBranch;
    }
    if (!repo.cloneURL.empty()) {
      body["clone_url"] = repo.cloneURL;
    }
    return jsonReply(body);
  }
  if (rest.starts_with("/git/ref/heads/")) {
    const std::string branch = rest.substr(std::string_view("/git/ref/heads/").size());
    const auto* commit = lookup(idx.branchCommits, branch);
    if (commit == nullptr) {
      return notFound();
    }
    return jsonReply(
        {{"ref", "refs/heads/" + branch}, {"object", {{"sha", *commit}, {"type", "commit"}}}});
  }
  if (rest.starts_with("/git/commits/")) {
    const auto* tree =
        lookup(idx.commitTrees, rest.substr(std::string_view("/git/commits/").size()));
    if (tree == nullptr) {
      return notFound();
    }
    return jsonReply({{"sha", rest.substr(13)}, {"tree", {{"sha", *tree}}}, {"message", "commit"}});
  }
  if (rest.starts_with("/git/trees/")) {
    const std::string sha = rest.substr(std::string_view("/git/trees/").size());
    const auto* entries = lookup(idx.trees, sha);
    if (entries == nullptr) {
      return notFound();
    }
    // One directory level per reply, whatever the query asks; deeper levels are reached through
    // the SHAs of the "tree" entries.
    return jsonReply({{"sha", sha}, {"tree", *entries}, {"truncated", false}});
  }
  // An absent parameter means the default branch. The value is looked up as a branch name, so a
  // commit SHA finds no files.
  const auto branchFiles = [&](const std::string& key) -> const std::map<std::string, File>* {
    const auto it = query.find(key);
    return lookup(branches_, it == query.end() ? repo.defaultBranch : it->second);
  };
  if (rest.starts_with("/contents/")) {
    const std::string file = rest.substr(std::string_view("/contents/").size());
    const auto* files = branchFiles("ref");
    if (files == nullptr) {
      return notFound("No commit found for the ref");
    }
    const File* found = lookup(*files, file);
    if (found == nullptr || found->submodule) {
      return notFound();
    }
    // The size is that of the raw content, not of the wrapped base64, and the SHA equals the one
    // in the file's tree entry.
    return jsonReply({{"type", "file"},
                      {"encoding", "base64"},
                      {"size", found->content.size()},
                      {"name", file.substr(file.rfind('/') + 1)},
                      {"path", file},
                      {"content", wrappedBase64(found->content)},
                      {"sha", sha40("blob " + found->content)}});
  }
  if (rest == "/commits") {
    const auto* files = branchFiles("sha");
    if (files == nullptr) {
      return jsonReply({{"message", "No commit found for SHA"}}, 422);
    }
    // At most one commit is listed, whatever page is asked for. A missing path parameter, an
    // unknown path or an empty date gives an empty array with status 200; only an unknown branch
    // is an error.
    json commits = json::array();
    const auto pathParam = query.find("path");
    const File* found = pathParam == query.end() ? nullptr : lookup(*files, pathParam->second);
    if (found != nullptr && !found->date.empty()) {
      commits.push_back(
          {{"sha", sha40("commit of " + pathParam->second)},
           {"commit",
            {{"author", {{"name", "Test"}, {"date", found->date}}},
             {"committer",
              {{"name", "Test"}, {"email", "test@example.com"}, {"date", found->date}}},
             {"message", "change"}}}});
    }
    return jsonReply(commits);
  }
  return notFound();
}

}  // namespace kbpush::fakes
