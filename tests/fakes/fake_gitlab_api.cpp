/*
 * Serves GitLab-style API replies over loopback HTTP from maps the tests fill. callOf() turns each
 * request into a GitLabCall; answer() records it, offers it to the test's handler, then checks the
 * token and routes it to a project, directory listing, file or commit. Listings go through
 * listTree(), which cuts one page out of what children() derives from the stored paths. Both take
 * no lock and rely on answer() holding mutex_.
 */
#include "fakes/fake_gitlab_api.h"

#include <httplib.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/percent.h"
#include "base/strings.h"

namespace kbpush::fakes {
namespace {

using nlohmann::json;

GitLabReply jsonReply(int status, const json& body) {
  return {status, body.dump(), {}};
}

GitLabReply notFound(const std::string& what) {
  return jsonReply(404, {{"message", "404 " + what + " Not Found"}});
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

int numberParam(const std::map<std::string, std::string>& params, const std::string& key,
                int otherwise) {
  const auto it = params.find(key);
  return it == params.end() ? otherwise : std::stoi(it->second);
}

// A path outside the API root leaves the route empty, which answer() turns into a 404. A repeated
// parameter keeps its first value, as emplace() does not overwrite.
GitLabCall callOf(const httplib::Request& req, const std::string& apiRoot) {
  GitLabCall call{.request = recordRequest(req)};
  if (call.request.path.starts_with(apiRoot)) {
    call.route = call.request.path.substr(apiRoot.size());
  }
  for (const auto& [key, value] : req.params) {
    call.params.emplace(key, value);
  }
  return call;
}

}  // namespace

FakeGitLabAPI::FakeGitLabAPI(std::string prefix) : prefix_(std::move(prefix)) {
  server_ = std::make_unique<LoopbackHttpServer>(
      [this](const httplib::Request& req, httplib::Response& res) {
        const GitLabReply reply = answer(callOf(req, prefix_ + "/api/v4/"));
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) {
          res.set_header(name.c_str(), value);
        }
        {
          std::lock_guard lock(mutex_);
          for (const auto& [name, value] : replyHeaders_) {
            res.set_header(name.c_str(), value);
          }
        }
        // httplib compresses "application/json" for a client that accepts
        // it, which suits small replies; brotli would take minutes over a
        // large file.
        const bool large = reply.body.size() > (1 << 20);
        // A content type set in the reply wins. Otherwise the label depends on size, and exactly
        // 1048576 bytes still counts as small.
        res.set_content(reply.body, !reply.contentType.empty() ? reply.contentType.c_str()
                                    : large                    ? "application/json; charset=utf-8"
                                                               : "application/json");
      });
}

FakeGitLabAPI::~FakeGitLabAPI() = default;

std::string FakeGitLabAPI::baseURL() const {
  return fmt::format("{}{}", server_->url(), prefix_);
}

// An empty token turns the check in answer() off.
void FakeGitLabAPI::setToken(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

// The record is sent back as it is. It needs an "id" for the repository routes, which find a
// project by that and not by its path.
void FakeGitLabAPI::addProject(const std::string& path, nlohmann::json record) {
  std::lock_guard lock(mutex_);
  projects_[path] = std::move(record);
}

void FakeGitLabAPI::addFile(const std::string& path, FakeGitLabFile file) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(file);
}

// Needed just for directories with nothing in them; those above a file, submodule or other
// directory are derived in children().
void FakeGitLabAPI::addDirectory(const std::string& path) {
  std::lock_guard lock(mutex_);
  directories_.insert(path);
}

void FakeGitLabAPI::addSubmodule(const std::string& path) {
  std::lock_guard lock(mutex_);
  submodules_.insert(path);
}

void FakeGitLabAPI::addCommit(const std::string& sha, const std::string& committedDate) {
  std::lock_guard lock(mutex_);
  commits_[sha] = committedDate;
}

void FakeGitLabAPI::setNextPageHeader(bool send) {
  std::lock_guard lock(mutex_);
  nextPageHeader_ = send;
}

void FakeGitLabAPI::setReplyHeaders(std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard lock(mutex_);
  replyHeaders_ = std::move(headers);
}

void FakeGitLabAPI::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<GitLabCall> FakeGitLabAPI::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeGitLabAPI::routes() const {
  std::vector<std::string> out;
  for (const auto& call : calls()) {
    out.push_back(call.request.query.empty() ? call.route : call.route + "?" + call.request.query);
  }
  return out;
}

GitLabReply FakeGitLabAPI::answer(const GitLabCall& call) {
  Handler handler;
  {
    // Recorded before anything can refuse the call, so calls with a wrong token show up in calls()
    // as well. The lock ends before the handler runs, so that the handler can call methods that
    // lock.
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    handler = handler_;
  }
  if (handler) {
    // A handler's reply skips the token check; nullopt falls through to the model.
    if (auto reply = handler(call)) {
      return *reply;
    }
  }
  std::lock_guard lock(mutex_);
  const auto& headers = call.request.headers;
  const bool authorised = std::ranges::any_of(
      headers, [&](const auto& h) { return h.first == "PRIVATE-TOKEN" && h.second == token_; });
  if (!token_.empty() && !authorised) {
    return jsonReply(401, {{"message", "401 Unauthorized"}});
  }

  // Split first, decode each part after, so an escaped slash stays inside its part:
  // "projects/group%2Ftools" gives two parts, the second decoding to "group/tools".
  const auto parts = base::splitKeepEmpty(call.route, '/');
  if (parts.size() < 2 || parts[0] != "projects") {
    return jsonReply(404, {{"error", "404 Not Found"}});
  }
  const std::string project = base::unescapePercent(parts[1]).value_or("");
  if (parts.size() == 2) {
    const auto it = projects_.find(project);
    return it == projects_.end() ? notFound("Project") : jsonReply(200, it->second);
  }
  // Beyond the project record, projects are addressed by id. dump() turns the number 42 into "42"
  // for the comparison; a string id would keep its quotes and not match. Files and commits belong
  // to no project here, so each known id reaches the same ones.
  const bool knownID = std::ranges::any_of(projects_, [&](const auto& p) {
    return p.second.contains("id") && p.second["id"].dump() == project;
  });
  if (!knownID || parts.size() < 4 || parts[2] != "repository") {
    return notFound("Project");
  }
  if (parts[3] == "tree" && parts.size() == 4) {
    return listTree(call);
  }
  const std::string item = parts.size() == 5 ? base::unescapePercent(parts[4]).value_or("") : "";
  if (parts[3] == "files" && parts.size() == 5) {
    const auto it = files_.find(item);
    if (it == files_.end()) {
      return notFound("File");
    }
    const FakeGitLabFile& file = it->second;
    // The size is that of content even when sentContent replaces what is sent, so a test can make
    // the two disagree.
    json reply = {{"file_name", baseName(item)},
                  {"file_path", item},
                  {"size", file.content.size()},
                  {"ref", call.params.count("ref") ? call.params.at("ref") : ""},
                  {"last_commit_id", file.lastCommitID}};
    if (file.encoding) {
      reply["encoding"] = *file.encoding;
    }
    // sentContent goes out untouched; otherwise content is encoded only if encoding is exactly
    // "base64", and an unset encoding sends it plain.
    reply["content"] = file.sentContent            ? *file.sentContent
                       : file.encoding == "base64" ? base::base64Encode(file.content)
                                                   : file.content;
    return jsonReply(200, reply);
  }
  if (parts[3] == "commits" && parts.size() == 5) {
    const auto it = commits_.find(item);
    if (it == commits_.end()) {
      return notFound("Commit");
    }
    return jsonReply(200, {{"id", item}, {"committed_date", it->second}});
  }
  return jsonReply(404, {{"error", "404 Not Found"}});
}

// Direct children only, subdirectories first, each group ordered by path. The set keeps a
// directory from being listed once per file below it.
std::vector<json> FakeGitLabAPI::children(const std::string& directory) const {
  std::set<std::string> trees;
  std::vector<json> others;
  const auto noteParents = [&](std::string path) {
    // Climbs towards the root and notes the ancestor directly under directory. For "a/b/c.md" it
    // passes "a/b" and "a": listing "" adds "a", listing "a" adds "a/b".
    for (std::string parent = parentOf(path); !parent.empty(); parent = parentOf(parent)) {
      if (parentOf(parent) == directory) {
        trees.insert(parent);
      }
    }
  };
  for (const auto& dir : directories_) {
    if (parentOf(dir) == directory) {
      trees.insert(dir);
    }
    noteParents(dir);
  }
  for (const auto& [path, file] : files_) {
    if (parentOf(path) == directory) {
      others.push_back({{"id", "b" + path},
                        {"name", baseName(path)},
                        {"type", "blob"},
                        {"path", path},
                        {"mode", "100644"}});
    }
    noteParents(path);
  }
  for (const auto& path : submodules_) {
    if (parentOf(path) == directory) {
      others.push_back({{"id", "c" + path},
                        {"name", baseName(path)},
                        {"type", "commit"},
                        {"path", path},
                        {"mode", "160000"}});
    }
    noteParents(path);
  }
  std::ranges::sort(others, {}, [](const json& e) { return e["path"].get<std::string>(); });
  std::vector<json> entries;
  for (const auto& path : trees) {
    entries.push_back({{"id", "t" + path},
                       {"name", baseName(path)},
                       {"type", "tree"},
                       {"path", path},
                       {"mode", "040000"}});
  }
  entries.insert(entries.end(), others.begin(), others.end());
  return entries;
}

GitLabReply FakeGitLabAPI::listTree(const GitLabCall& call) const {
  const auto pathParam = call.params.find("path");
  const std::string directory = pathParam == call.params.end() ? "" : pathParam->second;
  const std::vector<json> all = children(directory);
  // A directory added empty gets an empty list, as does an empty root; others without children are
  // unknown.
  if (!directory.empty() && all.empty() && !directories_.contains(directory)) {
    return notFound("Tree");
  }
  const int perPage = numberParam(call.params, "per_page", 20);
  const int page = numberParam(call.params, "page", 1);
  // Both ends are clamped, so a page past the end is empty. With 5 entries and per_page 2, page 2
  // runs from index 2 up to 4 and names 3 as next; page 3 holds the last entry and sends an empty
  // X-Next-Page.
  const std::size_t begin = std::min(all.size(), static_cast<std::size_t>((page - 1) * perPage));
  const std::size_t end = std::min(all.size(), begin + perPage);
  GitLabReply reply =
      jsonReply(200, json(std::vector<json>(all.begin() + begin, all.begin() + end)));
  if (nextPageHeader_) {
    reply.headers.emplace_back("X-Next-Page", end < all.size() ? std::to_string(page + 1) : "");
    reply.headers.emplace_back("X-Page", std::to_string(page));
  }
  return reply;
}

}  // namespace kbpush::fakes
