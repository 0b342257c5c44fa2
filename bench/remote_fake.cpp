// A loopback stand-in for the GitHub or GitLab API and for the Knowledge API,
// for the remote benchmarks: one generated repository whose every reply is
// built before the first request, so that serving costs next to nothing
// beside kbpush. It answers only what kbpush asks on a walk that succeeds.
//
//   kbpush_remote_fake --platform github|gitlab --case small|bigfile|wide|gzip
//                      [--latency-ms N] [--files N]
//
// Prints "listening on http://127.0.0.1:PORT" once it accepts, then serves
// until it is killed. The API lives under /api/v3/ (GitHub Enterprise form)
// or /api/v4/, the Knowledge API beside it. Besides:
//   GET /_log    the API request targets since the last /_stats, in order
//   GET /_stats  "api=N sink=M": the API and Knowledge requests so far; resets
// Latency is added before each API reply, never to the Knowledge API.
// Built by the bench targets (KBPUSH_BUILD_BENCH); not part of the test suite.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"

namespace {

// Also called from connection threads, where it ends the whole process and not just that
// connection.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kbpush_remote_fake: %s\n", what.c_str());
  std::exit(2);
}

// ---- the generated repository --------------------------------------------

struct File {
  // Relative to the repository root, with no leading slash.
  std::string path;
  std::string content;  // empty for the gzip case, whose reply is made apart
};

// One row of a directory listing: name is the last part of path, and path is the full one from the
// root. The GitHub listing prints the name, the GitLab listing both.
struct Entry {
  std::string name;
  std::string path;
  bool directory = false;
};

// 40 hex digits from a text, so every object has a stable name.
std::string sha40(std::string_view text) {
  // Not a real digest: the 64-bit hash is printed, then a multiple of it, then its upper half, for
  // 16 + 16 + 8 digits. Callers put a word such as "tree:" or "blob:" in front, so that a
  // directory and a file with the same path get different names.
  const std::size_t h = std::hash<std::string_view>{}(text);
  return fmt::format("{:016x}{:016x}{:08x}", h, h * 0x9E3779B97F4A7C15ull, h >> 32);
}

// Lines of words, like source text; the same for the same seed.
std::string textOf(std::size_t size, std::uint64_t seed) {
  static constexpr std::string_view kWords[] = {
      "return", "value", "const", "std::string", "if", "for", "auto", "(x)",  "{", "}",
      "int",    "=",     "+=",    "error",       "//", "the", "path", "file", ";", "0"};
  std::string out;
  // The last word may overshoot the size. The longest one is 11 characters plus a separator, so 16
  // spare bytes avoid a reallocation.
  out.reserve(size + 16);
  // The three shifts below would stay at zero for ever if they started there. The added constant
  // keeps the state nonzero for seed 0, which the first small file uses.
  std::uint64_t x = seed * 2654435761u + 88172645463325252ull;
  std::size_t column = 0;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::string_view word = kWords[x % std::size(kWords)];
    out += word;
    column += word.size() + 1;
    // A line ends after the word that takes it past 72 columns, so lines run somewhat longer than
    // that and words are never split.
    if (column > 72) {
      out.push_back('\n');
      column = 0;
    } else {
      out.push_back(' ');
    }
  }
  // Cuts the overshoot, so the text has exactly the size asked for, even in the middle of a word.
  out.resize(size);
  return out;
}

// The same tree held twice: files for the content and commit replies, directories for the
// listings. addFile keeps the two in step, so files should be added through it.
struct Repository {
  std::vector<File> files;
  // Keyed by the full directory path; the entries keep the order in which they were added.
  std::map<std::string, std::vector<Entry>> directories;  // "" is the root
  std::string gzipPath;                                   // the file served compressed
};

// Walks the path one slash at a time and enters each parent directory in the listing above it. For
// "src00/file000.cpp" the root gets the directory src00, and the listing of "src00" gets the entry
// file000.cpp.
void addFile(Repository& repo, std::string path, std::string content) {
  std::string directory;
  std::size_t start = 0;
  for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string sub = path.substr(0, slash);
    auto& entries = repo.directories[directory];
    // Only the last entry is compared, which keeps this cheap for 50000 files. It relies on the
    // files of one directory being added one after another; otherwise the directory would be
    // listed twice.
    if (entries.empty() || entries.back().path != sub) {
      entries.push_back({path.substr(start, slash - start), sub, true});
    }
    directory = sub;
  }
  // The entry takes a copy of the path, so this has to come before the next line moves the path
  // away.
  repo.directories[directory].push_back({path.substr(start), path, false});
  repo.files.push_back({std::move(path), std::move(content)});
}

Repository generate(std::string_view kind, int fileCount) {
  Repository repo;
  // Creates the root listing even when no file follows, as with a file count of 0, so the root can
  // still be asked for.
  repo.directories[""];
  if (kind == "small") {
    // Directories of 100 files, 1 to 4 KiB of text each.
    for (int i = 0; i < fileCount; ++i) {
      // The size depends on the index alone, so runs are comparable: file 0 has 1024 bytes, file 1
      // has 1024 + 7919 % 3072 = 2799, and none has more than 4095.
      const std::size_t size = 1024 + static_cast<std::size_t>((i * 7919) % 3072);
      // File 250 becomes src02/file050.cpp. Since i only grows, the files of a directory arrive
      // together, as addFile needs.
      addFile(repo, fmt::format("src{:02}/file{:03}.cpp", i / 100, i % 100), textOf(size, i));
    }
  } else if (kind == "bigfile") {
    addFile(repo, "data/big.txt", textOf(std::size_t{20} << 20, 1));
  } else if (kind == "wide") {
    // Files the filter leaves out: the listing is what is measured.
    for (int i = 0; i < 50000; ++i) {
      // All 50000 entries share one directory, which makes one very long GitHub listing or 500
      // GitLab pages.
      addFile(repo, fmt::format("icons/icon{:05}.png", i), "");
    }
  } else if (kind == "gzip") {
    addFile(repo, "huge.txt", "");
    // Marks the file whose reply the constructors below build with gzipReply instead of from its
    // content, which stays empty.
    repo.gzipPath = "huge.txt";
  } else {
    die("unknown case " + std::string(kind));
  }
  return repo;
}

// ---- replies --------------------------------------------------------------

std::string response(int status, std::string_view body, std::string_view extraHeaders = "") {
  const char* reason = status == 200 ? "OK" : status == 201 ? "Created" : "No Content";
  // Each line in extraHeaders must bring its own line end, because the blank line that closes the
  // head follows at once. The length is that of the body as sent, so for a compressed body it
  // counts the compressed bytes.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\n"
      "Content-Length: {}\r\n{}\r\n{}",
      status, reason, body.size(), extraHeaders, body);
}

// A body of `lines` copies of `line` between prefix and suffix, deflated as
// it is made, so the unpacked text never sits in this process's memory.
std::string gzipOf(std::string_view prefix, std::string_view line, std::uint64_t lines,
                   std::string_view suffix) {
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own,
  // which the gzip content encoding requires.
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    die("deflateInit2 failed");
  }
  std::string out;
  std::vector<unsigned char> buffer(1 << 16);
  // Runs one piece of input through deflate. A full output buffer means more may be waiting, so
  // the loop goes on until a call leaves room; stopping earlier would lose output. The cast is
  // needed because next_in is not const by default, though deflate only reads from it.
  const auto feed = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  // Lines are fed 1024 at a time to save calls: with GitHub's 62-character lines a block is 63488
  // bytes, small enough to keep in memory.
  constexpr std::uint64_t kBlock = 1024;
  std::string block;
  for (std::uint64_t i = 0; i < kBlock; ++i) {
    block += line;
  }
  feed(prefix, Z_NO_FLUSH);
  for (std::uint64_t done = 0; done < lines;) {
    // The last round takes only the lines that remain. With 2500 lines the rounds feed 1024, 1024
    // and 452.
    const std::uint64_t n = std::min(kBlock, lines - done);
    feed(std::string_view(block).substr(0, n * line.size()), Z_NO_FLUSH);
    done += n;
  }
  // Z_FINISH flushes what deflate still holds and writes the gzip trailer, so this must be the
  // last piece. An unpacker would find the stream cut short without it.
  feed(suffix, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// Sixty base64 digits of "aaa...", the width of GitHub's lines.
constexpr std::string_view kLine = "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh";

// Just under the 1 GiB that kbpush reads of a content reply.
constexpr std::uint64_t kGzipUnpacked = (std::uint64_t{1} << 30) - 4096;

// A content reply whose base64 text, `line` after `prefix` again and again,
// makes the whole reply unpack to just under the limit.
std::string gzipReply(const std::string& prefix, const std::string& line) {
  // Begins with the quote that closes the content string. The size comes after the content here,
  // so a reader that goes from front to back meets the long string first.
  const std::string suffixStart = R"(","size":)";
  // The 32 bytes set aside cover the digits of the size and the closing brace, which are not known
  // until lines is. The division rounds down, so the unpacked reply stays within kGzipUnpacked.
  const std::uint64_t lines =
      (kGzipUnpacked - prefix.size() - suffixStart.size() - 32) / line.size();
  // Sixty base64 digits carry 45 bytes, so this is the decoded size of the content.
  const std::string suffix = fmt::format(R"({}{}}})", suffixStart, lines * 45);
  const std::string body = gzipOf(prefix, line, lines, suffix);
  std::fprintf(
      stderr, "gzip reply: %zu bytes, unpacks to %llu\n", body.size(),
      static_cast<unsigned long long>(prefix.size() + lines * line.size() + suffix.size()));
  return response(200, body, "Content-Encoding: gzip\r\n");
}

// Holds complete HTTP responses, head included, under short keys that githubKey and gitlabKey
// derive from a request. The constructors of the derived classes fill the map and nothing changes
// it afterwards, so connection threads can search it without a lock and keep the pointers they
// get.
class Replies {
 public:
  // The ready response for an API target, or nullptr.
  const std::string* find(const std::string& key) const {
    const auto it = replies_.find(key);
    return it == replies_.end() ? nullptr : &it->second;
  }

 protected:
  std::unordered_map<std::string, std::string> replies_;
};

// As GitHub answers: commit listings and content replies carry the many
// fields real ones do, since reading them is part of kbpush's cost.
class GitHubReplies : public Replies {
 public:
  // The replies form a chain: the repository names the branch, the branch the commit, the commit
  // the root tree, and each tree its subtrees. A hash printed in one reply must equal the one in
  // the key of the next, so both sides call sha40 on the same text.
  explicit GitHubReplies(const Repository& repo) {
    const std::string api = "https://api.github.com/repos/acme/tools";
    replies_["repo"] = response(
        200, R"({"id":1,"node_id":"R_1","name":"tools","full_name":"acme/tools","private":false,)"
             R"("html_url":"https://github.com/acme/tools","default_branch":"main",)"
             R"("owner":{"login":"acme","id":2,"type":"Organization"},"size":1234})");
    const std::string commit = sha40("commit");
    replies_["ref:main"] = response(
        200, fmt::format(R"({{"ref":"refs/heads/main","node_id":"REF_1","url":"{0}/git/refs/heads/)"
                         R"(main","object":{{"sha":"{1}","type":"commit","url":"{0}/git/commits/)"
                         R"({1}"}}}})",
                         api, commit));
    // The root directory has the empty path, so sha40("tree:") here is the same hash that the loop
    // below computes for it.
    replies_["commit:" + commit] =
        response(200, fmt::format(R"({{"sha":"{0}","url":"{1}/git/commits/{0}","tree":{{"sha":)"
                                  R"("{2}","url":"{1}/git/trees/{2}"}},"message":"bench"}})",
                                  commit, api, sha40("tree:")));
    for (const auto& [directory, entries] : repo.directories) {
      std::string body = fmt::format(R"({{"sha":"{}","url":"{}/git/trees/{}","tree":[)",
                                     sha40("tree:" + directory), api, sha40("tree:" + directory));
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        // For a directory this repeats the text hashed for that directory's own listing, which is
        // what lets a walk go down into it. For a file it matches the sha in the content reply.
        const std::string sha = sha40((e.directory ? "tree:" : "blob:") + e.path);
        body += fmt::format(
            R"({}{{"path":"{}","mode":"{}","type":"{}","sha":"{}",{}"url":"{}/git/{}/{}"}})",
            i == 0 ? "" : ",", e.name, e.directory ? "040000" : "100644",
            e.directory ? "tree" : "blob", sha, e.directory ? "" : R"("size":2345,)", api,
            e.directory ? "trees" : "blobs", sha);
      }
      // States that the listing is complete, so there is nothing more to ask for even with 50000
      // entries.
      body += R"(],"truncated":false})";
      replies_["tree:" + sha40("tree:" + directory)] = response(200, body);
    }
    const std::string date = "2026-11-02T10:20:30Z";
    for (const File& file : repo.files) {
      // Keyed by the plain path, as githubKey takes it from the decoded path parameter.
      replies_["commits:" + file.path] = response(200, commitListing(api, file.path, date));
      if (file.path == repo.gzipPath) {
        // GitHub's lines end in "\\n" as it stands in JSON.
        replies_["contents:" + file.path] = gzipReply(
            fmt::format(R"({{"name":"{0}","path":"{0}","type":"file","encoding":"base64",)"
                        R"("content":")",
                        file.path),
            std::string(kLine) + "\\n");
        continue;
      }
      replies_["contents:" + file.path] = response(200, content(api, file));
    }
  }

 private:
  static std::string wrapped(std::string_view bytes) {
    const std::string encoded = kbpush::base::base64Encode(bytes);
    std::string out;
    // Two characters for every 60 is one in 30, and the final 2 cover a last, shorter line. For
    // 3336 digits that reserves 3449 characters, and 3448 are used.
    out.reserve(encoded.size() + encoded.size() / 30 + 2);
    for (std::size_t i = 0; i < encoded.size(); i += 60) {
      out.append(encoded, i, 60);
      out += "\\n";
    }
    return out;
  }

  static std::string content(const std::string& api, const File& file) {
    const std::string sha = sha40("blob:" + file.path);
    // Without a slash rfind returns npos, and adding 1 wraps it to 0, so a file in the root keeps
    // its whole path as its name.
    const std::string name = file.path.substr(file.path.rfind('/') + 1);
    return fmt::format(
        R"({{"name":"{0}","path":"{1}","sha":"{2}","size":{3},"url":"{4}/contents/{1}?ref=main",)"
        R"("html_url":"https://github.com/acme/tools/blob/main/{1}","git_url":"{4}/git/blobs/{2}",)"
        R"("download_url":"https://raw.githubusercontent.com/acme/tools/main/{1}","type":"file",)"
        R"("content":"{5}","encoding":"base64","_links":{{"self":"{4}/contents/{1}?ref=main",)"
        R"("git":"{4}/git/blobs/{2}","html":"https://github.com/acme/tools/blob/main/{1}"}}}})",
        name, file.path, sha, file.content.size(), api, wrapped(file.content));
  }

  static std::string commitListing(const std::string& api, const std::string& path,
                                   const std::string& date) {
    // Derived from the path, so each file appears to have been changed last by a commit of its
    // own.
    const std::string sha = sha40("last:" + path);
    const std::string user =
        R"({"login":"dev","id":101,"node_id":"U_101","avatar_url":"https://avatars.example/u/101",)"
        R"("gravatar_id":"","url":"https://api.github.com/users/dev","html_url":"https://github.)"
        R"(com/dev","followers_url":"https://api.github.com/users/dev/followers","type":"User",)"
        R"("site_admin":false})";
    // Argument 5, the user object, is inserted twice, as author and as committer. The path goes
    // into the JSON unescaped, which holds for the generated names because they contain no quotes
    // or backslashes.
    return fmt::format(
        R"([{{"sha":"{0}","node_id":"C_{0}","commit":{{"author":{{"name":"Dev","email":)"
        R"("dev@example.com","date":"{1}"}},"committer":{{"name":"Dev","email":"dev@example.com",)"
        R"("date":"{1}"}},"message":"Change {2}","tree":{{"sha":"{3}","url":"{4}/git/trees/{3}"}},)"
        R"("url":"{4}/git/commits/{0}","comment_count":0,"verification":{{"verified":false,)"
        R"("reason":"unsigned","signature":null,"payload":null}}}},"url":"{4}/commits/{0}",)"
        R"("html_url":"https://github.com/acme/tools/commit/{0}","comments_url":"{4}/commits/{0}/)"
        R"(comments","author":{5},"committer":{5},"parents":[{{"sha":"{3}","url":"{4}/commits/)"
        R"({3}","html_url":"https://github.com/acme/tools/commit/{3}"}}]}}])",
        sha, date, path, sha40("parent:" + path), api, user);
  }
};

// As GitLab answers: the project record comes with each file and directory,
// so it carries the usual fields.
class GitLabReplies : public Replies {
 public:
  explicit GitLabReplies(const Repository& repo) {
    // The id 7 in this record is the one gitlabKey expects in the repository requests that follow,
    // so the two must change together.
    replies_["project"] = response(
        200,
        R"({"id":7,"description":"bench","name":"tools","name_with_namespace":"acme / tools",)"
        R"("path":"tools","path_with_namespace":"acme/tools","created_at":"2020-01-01T00:00:00.000Z",)"
        R"("default_branch":"main","tag_list":[],"topics":[],"ssh_url_to_repo":)"
        R"("git@gitlab.example:acme/tools.git","http_url_to_repo":"https://gitlab.example/acme/)"
        R"(tools.git","web_url":"https://gitlab.example/acme/tools","readme_url":null,)"
        R"("forks_count":0,"avatar_url":null,"star_count":3,"last_activity_at":)"
        R"("2026-11-02T10:20:30.000Z","namespace":{"id":5,"name":"acme","path":"acme","kind":)"
        R"("group","full_path":"acme","parent_id":null,"avatar_url":null,"web_url":)"
        R"("https://gitlab.example/groups/acme"},"container_registry_image_prefix":)"
        R"("registry.gitlab.example/acme/tools","_links":{"self":"https://gitlab.example/api/v4/)"
        R"(projects/7","issues":"https://gitlab.example/api/v4/projects/7/issues"},)"
        R"("empty_repo":false,"archived":false,"visibility":"private","open_issues_count":4,)"
        R"("permissions":{"project_access":{"access_level":40,"notification_level":3},)"
        R"("group_access":null}})");
    for (const auto& [directory, entries] : repo.directories) {
      // Rounds up to pages of 100, with at least one so that an empty directory still has a reply:
      // 250 entries make 3 pages and 50000 make 500.
      const std::size_t pages = std::max<std::size_t>(1, (entries.size() + 99) / 100);
      for (std::size_t page = 1; page <= pages; ++page) {
        std::string body = "[";
        // Page 3 of 250 entries covers the indexes 200 to 249.
        for (std::size_t i = (page - 1) * 100; i < std::min(entries.size(), page * 100); ++i) {
          const Entry& e = entries[i];
          // A body of one character is still just the opening bracket, so no comma is due. Testing
          // i for 0 would fail from the second page on, where i starts at 100 or more.
          body +=
              fmt::format(R"({}{{"id":"{}","name":"{}","type":"{}","path":"{}","mode":"{}"}})",
                          body.size() == 1 ? "" : ",", sha40(e.path), e.name,
                          e.directory ? "tree" : "blob", e.path, e.directory ? "040000" : "100644");
        }
        body += "]";
        // Left empty on the last page, which is how a client learns from X-Next-Page that the
        // listing has ended.
        const std::string next = page < pages ? std::to_string(page + 1) : "";
        replies_[fmt::format("tree:{}:{}", directory, page)] = response(
            200, body,
            fmt::format("X-Next-Page: {}\r\nX-Page: {}\r\nX-Per-Page: 100\r\n", next, page));
      }
    }
    for (const File& file : repo.files) {
      // The file reply gives this hash as last_commit_id, and the commit reply is stored under it,
      // so the date of a file can be looked up from its content reply.
      const std::string commit = sha40("last:" + file.path);
      replies_["commit:" + commit] = response(
          200,
          fmt::format(
              R"({{"id":"{0}","short_id":"{1}","created_at":"2026-11-02T10:20:30.000+01:00",)"
              R"("parent_ids":["{2}"],"title":"Change","message":"Change\n","author_name":"Dev",)"
              R"("author_email":"dev@example.com","authored_date":"2026-11-02T10:20:30.000+01:00",)"
              R"("committer_name":"Dev","committer_email":"dev@example.com","committed_date":)"
              R"("2026-11-02T10:20:30.000+01:00","trailers":{{}},"web_url":"https://gitlab.example/)"
              R"(acme/tools/-/commit/{0}","stats":{{"additions":1,"deletions":0,"total":1}},)"
              R"("status":null,"project_id":7}})",
              commit, commit.substr(0, 8), sha40("parent:" + file.path)));
      if (file.path == repo.gzipPath) {
        // The line goes in without a line break, because the base64 text in the GitLab replies
        // here is not wrapped.
        replies_["file:" + file.path] =
            gzipReply(fmt::format(R"({{"file_name":"{0}","file_path":"{0}","encoding":"base64",)"
                                  R"("ref":"main","last_commit_id":"{1}","content":")",
                                  file.path, commit),
                      std::string(kLine));
        continue;
      }
      replies_["file:" + file.path] = response(
          200, fmt::format(R"({{"file_name":"{0}","file_path":"{1}","size":{2},"encoding":)"
                           R"("base64","content_sha256":"{3}{3}","ref":"main","blob_id":"{3}",)"
                           R"("commit_id":"{4}","last_commit_id":"{4}","execute_filemode":false,)"
                           R"("content":"{5}"}})",
                           file.path.substr(file.path.rfind('/') + 1), file.path,
                           file.content.size(), sha40("blob:" + file.path), commit,
                           kbpush::base::base64Encode(file.content)));
    }
  }
};

// ---- requests ---------------------------------------------------------------

std::string percentDecode(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the percent sign. Where the text ends sooner, the sign
    // is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (plusIsBlank && text[i] == '+') {
      // A plus sign means a blank only in a query string; in a path it is an ordinary character,
      // so the path callers pass false.
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Splits at the separators first and decodes afterwards, so an escaped & or = stays part of its
// name or value. "path=a%2Fb&page=2" gives path "a/b" and page "2". A name without = gets an empty
// value, and the last of repeated names wins.
std::map<std::string, std::string> queryOf(std::string_view query) {
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    params[percentDecode(pair.substr(0, eq), true)] =
        eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true);
    // After the last pair the query becomes empty, which ends the loop.
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
  }
  return params;
}

// The reply key of an API target, or "" for one this fake does not know.
std::string githubKey(std::string_view path, const std::map<std::string, std::string>& query) {
  constexpr std::string_view kRepo = "/api/v3/repos/acme/tools";
  if (!path.starts_with(kRepo)) {
    return "";
  }
  path.remove_prefix(kRepo.size());
  if (path.empty()) {
    return "repo";
  }
  // Maps a path prefix to a key prefix; the decoded rest of the path completes the key.
  // "/contents/src00/file001.cpp" after the repository part gives "contents:src00/file001.cpp".
  // The query, such as ref=main, plays no part here.
  for (auto [prefix, key] : {std::pair{"/git/ref/heads/", "ref:"},
                             {"/git/commits/", "commit:"},
                             {"/git/trees/", "tree:"},
                             {"/contents/", "contents:"}}) {
    if (path.starts_with(prefix)) {
      return key + percentDecode(path.substr(std::strlen(prefix)), false);
    }
  }
  // Here the file is named in the query, which queryOf has already decoded. A commit listing for
  // no particular path has no reply.
  if (path == "/commits" && query.contains("path")) {
    return "commits:" + query.at("path");
  }
  return "";
}

std::string gitlabKey(std::string_view path, const std::map<std::string, std::string>& query) {
  // The path arrives still encoded, so the project name is compared with its escaped slash.
  // Decoding before this point would break the match.
  if (path == "/api/v4/projects/acme%2Ftools") {
    return "project";
  }
  constexpr std::string_view kProject = "/api/v4/projects/7/repository/";
  if (!path.starts_with(kProject)) {
    return "";
  }
  path.remove_prefix(kProject.size());
  if (path == "tree") {
    const auto page = query.find("page");
    // No path means the root and no page means the first, so a bare tree request gives "tree::1",
    // and path=src00 with page=2 gives "tree:src00:2".
    return fmt::format("tree:{}:{}", query.contains("path") ? query.at("path") : "",
                       page == query.end() ? "1" : page->second);
  }
  for (auto [prefix, key] : {std::pair{"files/", "file:"}, {"commits/", "commit:"}}) {
    if (path.starts_with(prefix)) {
      // GitLab takes a file path as one segment with escaped slashes; decoding turns
      // "src00%2Ffile001.cpp" back into the path the reply was stored under.
      return key + percentDecode(path.substr(std::strlen(prefix)), false);
    }
  }
  return "";
}

// Shared by all connection threads. The first three members are set before the first connection
// and only read after that, the counters are atomic, and log may be touched only while logMutex is
// held.
struct Server {
  bool github = true;
  std::chrono::milliseconds latency{0};
  std::unique_ptr<Replies> replies;
  std::atomic<long> api{0};
  std::atomic<long> sink{0};
  std::mutex logMutex;
  std::string log;
};

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the client into an error return, where SIGPIPE would end the whole process.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads more of the connection into buffer; false at its end.
bool fill(int fd, std::string& buffer) {
  char chunk[1 << 16];
  const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) {
    return false;
  }
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Drops `size` body bytes: those in the buffer first, then from the socket.
bool discard(int fd, std::string& buffer, std::uint64_t size) {
  // With 300 of 1000 body bytes already in the buffer, those are erased here and 700 are read
  // below. If the buffer holds more than the body, the rest is the start of the next request and
  // stays.
  const std::size_t inBuffer = std::min<std::uint64_t>(size, buffer.size());
  buffer.erase(0, inBuffer);
  size -= inBuffer;
  // Kept for the life of the connection's thread, so large uploads are read into the same memory
  // again and again instead of growing the buffer.
  static thread_local std::vector<char> scratch(1 << 18);
  while (size > 0) {
    // Never asks for more than is left of the body, so the bytes of a following request stay in
    // the socket.
    const ssize_t n = recv(fd, scratch.data(), std::min<std::uint64_t>(size, scratch.size()), 0);
    if (n <= 0) {
      return false;
    }
    size -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// Searches a lower-case copy, since header names may come in any case, but cuts the value from the
// original. Both have the same length, so positions in one hold for the other. A header that is
// absent and one that is empty both give "".
std::string headerValue(std::string_view head, std::string_view lowerName) {
  std::string lower(head);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // The line break in front ties the match to the start of a line, so the name is not found inside
  // another header's name or value.
  const std::string needle = "\r\n" + std::string(lowerName) + ":";
  const std::size_t at = lower.find(needle);
  if (at == std::string::npos) {
    return "";
  }
  std::size_t start = at + needle.size();
  // Relies on each header line ending in a line break, the last one too, which is why serve keeps
  // that break in the head it passes.
  const std::size_t end = head.find("\r\n", start);
  while (start < end && head[start] == ' ') {
    ++start;
  }
  return std::string(head.substr(start, end - start));
}

// Answers the requests of one connection in turn until the client closes it or an error occurs. It
// owns the descriptor and closes it on each way out. Bytes read beyond one request stay in the
// buffer for the next round.
void serve(Server& server, int fd) {
  std::string buffer;
  const std::string notFound = response(404, R"({"message":"Not Found"})");
  for (;;) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(fd, buffer)) {
        close(fd);
        return;
      }
    }
    // Keeps the line break of the last header for headerValue and drops the blank line after it.
    const std::string head = buffer.substr(0, end + 2);
    buffer.erase(0, end + 4);
    const std::size_t sp1 = head.find(' ');
    const std::size_t sp2 = head.find(' ', sp1 + 1);
    const std::string method = head.substr(0, sp1);
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // Bodies are skipped by their declared length alone, so a chunked one would be taken for the
    // next request. Stopping shows that at once instead of producing wrong figures.
    if (headerValue(head, "transfer-encoding").find("chunked") != std::string::npos) {
      die("chunked request bodies are not expected");
    }
    const std::string length = headerValue(head, "content-length");
    // The body has to be gone before the next round looks for a request head. No length header
    // means no body.
    if (!length.empty() && !discard(fd, buffer, std::stoull(length))) {
      close(fd);
      return;
    }
    const std::size_t question = target.find('?');
    const std::string_view path = std::string_view(target).substr(0, question);
    const auto query =
        queryOf(question == std::string::npos ? std::string_view()
                                              : std::string_view(target).substr(question + 1));
    // Holds a reply made for this one request, while reply points at whichever text is to be sent.
    // The ready replies, some of them many megabytes, are thus sent without a copy, and local
    // lives until sendAll is done.
    std::string local;
    const std::string* reply = &notFound;
    if (method == "POST" && path == "/api/v2/documents") {
      ++server.sink;
      static const std::string created = response(201, "{}");
      reply = &created;
    } else if (method == "DELETE" && path == "/api/all-documents") {
      ++server.sink;
      static const std::string deleted = response(204, "");
      reply = &deleted;
    } else if (path == "/_stats") {
      // Exchange reads and resets a counter in one step, so a request counted on another thread at
      // that moment lands in this figure or the next and is not lost.
      local = response(
          200, fmt::format("api={} sink={}\n", server.api.exchange(0), server.sink.exchange(0)));
      std::lock_guard lock(server.logMutex);
      server.log.clear();
      reply = &local;
    } else if (path == "/_log") {
      std::lock_guard lock(server.logMutex);
      local = response(200, server.log);
      reply = &local;
    } else {
      ++server.api;
      {
        // The lock covers only the append. If it were held through the sleep below, the delays of
        // parallel requests would queue up one after another.
        std::lock_guard lock(server.logMutex);
        server.log += target + "\n";
      }
      const std::string key = server.github ? githubKey(path, query) : gitlabKey(path, query);
      if (const std::string* found = server.replies->find(key)) {
        reply = found;
      } else {
        // The reply stays the 404, and the message names the request, so a target the fake does
        // not cover shows up on stderr.
        std::fprintf(stderr, "kbpush_remote_fake: no reply for %s %s\n", method.c_str(),
                     target.c_str());
      }
      if (server.latency.count() > 0) {
        // Holds up only this connection's thread, so requests sent in parallel wait at the same
        // time, as they would with a distant server.
        std::this_thread::sleep_for(server.latency);
      }
    }
    if (!sendAll(fd, *reply)) {
      close(fd);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string platform = "github";
  std::string kind = "small";
  int latencyMs = 0;
  int files = 2000;
  // Flags come in pairs of name and value, and the condition makes sure that argv[i + 1] exists.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--platform") {
      platform = argv[i + 1];
    } else if (flag == "--case") {
      kind = argv[i + 1];
    } else if (flag == "--latency-ms") {
      latencyMs = std::atoi(argv[i + 1]);
    } else if (flag == "--files") {
      files = std::atoi(argv[i + 1]);
    } else {
      die("unknown flag " + std::string(flag));
    }
  }
  Server server;
  server.github = platform == "github";
  server.latency = std::chrono::milliseconds(latencyMs);
  // The repository and all replies are made before the socket is opened, so once the address is
  // printed no request waits for them. The replies hold their own text and do not refer to repo
  // later.
  const Repository repo = generate(kind, files);
  if (server.github) {
    server.replies = std::make_unique<GitHubReplies>(repo);
  } else if (platform == "gitlab") {
    server.replies = std::make_unique<GitLabReplies>(repo);
  } else {
    die("unknown platform " + platform);
  }

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  // The port stays zero, which lets the system pick a free one, so several fakes can run at once.
  // The getsockname call below writes the chosen port back into this structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The calls run from left to right and stop at the first failure, so each one can count on those
  // before it.
  if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    die("cannot listen on 127.0.0.1");
  }
  // The bench reads this line to learn the port; without it it would wait.
  if (std::printf("listening on http://127.0.0.1:%d\n", ntohs(address.sin_port)) < 0 ||
      std::fflush(stdout) != 0) {
    die("cannot announce the port");
  }
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      continue;
    }
    // Without no-delay every reply would wait for a delayed ACK, and the
    // figures would time that instead of kbpush.
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
      die("cannot set TCP_NODELAY");
    }
    // The descriptor is captured by value because each round has its own. The reference to server
    // stays valid in the detached thread because this loop never ends, so main does not return
    // while threads run.
    std::thread([&server, fd] { serve(server, fd); }).detach();
  }
}
