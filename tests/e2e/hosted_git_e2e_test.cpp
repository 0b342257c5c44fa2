// GitHub and GitLab repositories read through git (KBPUSH_FETCH=git): one
// real repository, served by the REST fakes and, behind them, by git's own
// smart HTTP protocol, read through the API walk and through a clone, which
// must give the same documents and log; and the token, which must reach
// the clone's origin alone, through git's environment alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/strings.h"
#include "e2e/e2e_support.h"
#include "e2e/uploaded_documents.h"
#include "fakes/fake_github_api.h"
#include "fakes/fake_gitlab_api.h"
#include "fakes/fake_knowledge_api.h"
#include "fakes/git_http_backend.h"
#include "fakes/loopback_http_server.h"

namespace kbpush::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Both the fake APIs and the git backend are given this one token, and the tests search output and
// files for it, so it has to be a text that would not turn up there by chance.
constexpr const char* kToken = "hosted-token-s3cr3t";
// Only a git run logs this line, with the clone URL right after it; expectSameWalk takes it out
// before it compares the two logs.
constexpr const char* kReadingLine = "Reading repository through git: ";

// Cuts text at each NUL. A NUL at the very end adds no empty piece, because the loop stops once
// nothing is left: "a\0b\0" gives "a" and "b". Text without a NUL comes back as one piece, and
// empty text as none.
std::vector<std::string> nulSplit(std::string_view text) {
  std::vector<std::string> pieces;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\0');
    pieces.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return pieces;
}

// Reads in binary, so bytes come back unchanged. A file that cannot be opened gives an empty
// string, not an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file under dir, as one text, to look for a secret in.
std::string everythingUnder(const fs::path& dir) {
  // Each file's path goes in ahead of its bytes, so a secret used as a file name is found as well.
  // The directory has to exist, since the iterator throws on a missing one.
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      all += entry.path().string() + "\n" + slurp(entry.path());
    }
  }
  return all;
}

// One repository with history, two branches, nested directories, a file
// the filter leaves out, a submodule, a file above 1 MB and commits made in
// two time zones.
class HostedGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(knowledge.ok());
    repo.write("README.md", "# tools\n");
    repo.write("src/main.cpp", "int main() {}\n");
    repo.write("docs/guide.md", "guide\n");
    // The two dots matter: GitHub's client refuses this path, so the API walk logs a failure for
    // it while the git walk uploads it. The GitHub test takes that one difference out by hand.
    repo.write("notes..md", "two dots\n");
    repo.commit("one", "2024-01-01T10:00:00+02:00");
    repo.write("src/util/helper.h", "#pragma once\n");
    repo.write("logo.png", "\x89PNG");
    // 1536 * 1024 is 1,572,864 bytes, one and a half times 1 MiB.
    repo.write("big.txt", std::string(1536 * 1024, 'b'));
    // Mode 160000 is git's entry for a submodule. Writing it straight into the index needs no
    // second repository, and the commit it names need not exist; ls-tree then lists vendor/lib
    // with the type "commit".
    repo.git({"update-index", "--add", "--cacheinfo",
              "160000,1111111111111111111111111111111111111111,vendor/lib"});
    repo.commit("two", "2024-02-03T04:05:06-07:00");
    repo.write("src/main.cpp", "int main() { return 0; }\n");
    repo.commit("three", "2024-03-04T05:06:07Z");
    // The branch starts after commit three, so it holds everything main has plus feature.txt, and
    // the same checks on main.cpp and helper.h hold for both branches.
    repo.git({"checkout", "-q", "-b", "feature/x"});
    repo.write("feature.txt", "only here\n");
    repo.commit("feature", "2024-04-05T06:07:08+05:30");
    // Going back to main matters for the token test, which later commits to the work tree and
    // pushes main.
    repo.git({"checkout", "-q", "main"});
    // This comes last so that both branches are complete when they are served. A commit made
    // afterwards reaches the served repository only through a push.
    fakes::makeServedRepository(repo.dir().string(), (served / "acme" / "tools.git").string());
  }

  // Paths of ref as git lists them, with their types.
  std::vector<std::pair<std::string, std::string>> entries(const std::string& ref) {
    std::vector<std::pair<std::string, std::string>> listed;
    // With -z git ends each entry with a NUL and leaves paths unquoted, so unusual names come
    // through as they are.
    for (const std::string& entry : nulSplit(repo.git({"ls-tree", "-r", "-z", ref}))) {
      if (!entry.empty()) {
        // An entry reads "mode type hash", a tab, then the path. For "100644 blob ..." the first
        // space is at 6 and the next at 11, so the type is the 11 - 6 - 1 = 4 characters from 7
        // on, "blob"; the path is whatever follows the tab.
        const std::size_t space = entry.find(' ');
        listed.emplace_back(entry.substr(entry.find('\t') + 1),
                            entry.substr(space + 1, entry.find(' ', space + 1) - space - 1));
      }
    }
    return listed;
  }
  std::string lastCommit(const std::string& ref, const std::string& path,
                         const std::string& format) {
    // The format picks what comes back about the last commit that touched path. %cd obeys --date
    // and TZ and so is UTC: commit two, made at 04:05:06-07:00, gives 2024-02-03T11:05:06Z. %cI
    // ignores --date and keeps the offset, and %H is the hash.
    auto out = base::runProcess(
        {"git", "-C", repo.dir().string(), "log", "-1", "--date=format-local:%Y-%m-%dT%H:%M:%SZ",
         "--format=" + format, ref, "--", path},
        {.extraEnv = {{"TZ", "UTC"}}});
    EXPECT_TRUE(out && out->succeeded());
    // Trimming drops the newline git prints. If git could not be run at all, the check above has
    // already failed the test and the result is empty.
    return out ? std::string(base::trimSpace(out->out)) : std::string();
  }

  // The GitHub fake answers from the repository's own trees, with GitHub's
  // UTC dates, and serves the clone behind its API.
  void serveGitHub(fakes::FakeGitHubAPI& github, fakes::GitHttpBackend& backend) {
    github.setRepository({.owner = "acme",
                          .name = "tools",
                          .defaultBranch = "main",
                          .htmlURL = "https://github.example/acme/tools",
                          .cloneURL = github.serverURL() + "/acme/tools.git"});
    // A file on both branches is added once for each, with the content and date it has there. The
    // content is read from the repository itself, so the API and the clone start from the same
    // bytes.
    for (const std::string branch : {"main", "feature/x"}) {
      for (const auto& [path, type] : entries(branch)) {
        if (type == "commit") {
          github.addSubmodule(branch, path);
        } else {
          github.addFile(branch, path, repo.git({"cat-file", "blob", branch + ":" + path}),
                         lastCommit(branch, path, "%cd"));
        }
      }
    }
    // The handler sees each request first. An empty result means it was not for git, and the fake
    // gives its own API answer. The backend is held by reference, so the tests declare it before
    // the fake and it outlives it.
    github.setHandler(
        [&backend](const fakes::RecordedRequest& request) -> std::optional<fakes::GitHubReply> {
          auto reply = backend.serve(request);
          if (!reply) {
            return std::nullopt;
          }
          return fakes::GitHubReply{reply->status, reply->body, reply->headers, reply->contentType};
        });
  }

  // GitLab lists one branch's tree; its dates keep the committer's offset.
  void serveGitLab(fakes::FakeGitLabAPI& gitlab, fakes::GitHttpBackend& backend,
                   const std::string& branch) {
    gitlab.setToken(kToken);
    gitlab.addProject("acme/tools", {{"id", 7},
                                     {"name", "Tools"},
                                     {"path_with_namespace", "acme/tools"},
                                     {"default_branch", "main"},
                                     {"web_url", "https://gitlab.example/acme/tools"},
                                     {"http_url_to_repo", gitlab.baseURL() + "/acme/tools.git"}});
    for (const auto& [path, type] : entries(branch)) {
      if (type == "commit") {
        gitlab.addSubmodule(path);
        continue;
      }
      // Files last changed by the same commit share this hash, so addCommit can be called several
      // times for one commit, each time with the same date. The file carries only the hash; its
      // date is found through the commit.
      const std::string sha = lastCommit(branch, path, "%H");
      gitlab.addFile(path, {.content = repo.git({"cat-file", "blob", branch + ":" + path}),
                            .lastCommitID = sha});
      gitlab.addCommit(sha, lastCommit(branch, path, "%cI"));
    }
    gitlab.setHandler(
        [&backend](const fakes::GitLabCall& call) -> std::optional<fakes::GitLabReply> {
          auto reply = backend.serve(call.request);
          if (!reply) {
            return std::nullopt;
          }
          return fakes::GitLabReply{reply->status, reply->body, reply->headers, reply->contentType};
        });
  }

  // With searchPath set, kbpush runs with that PATH, and with home as HOME.
  RunResult kbpush(const std::string& platform, std::vector<std::string> args,
                   std::vector<std::pair<std::string, std::string>> env,
                   const std::string& searchPath = {}, const std::string& home = {}) {
    // The common options go in front, so whatever a test passes follows them.
    args.insert(args.begin(), {"--platform", platform, "--repository-path", "acme/tools",
                               "--knowledge-api-url", knowledge.baseURL()});
    env.insert(env.end(), {{"VELMORA_TOKEN", "velmora"}, {"TZ", "UTC"}});
    if (searchPath.empty()) {
      return runBinary(KBPUSH_BINARY, args, env);
    }
    // After -c and the script, "sh" becomes $0, searchPath $1 and home $2. The shift drops those
    // two, which leaves the binary and its options as "$@". Because of exec the shell is replaced,
    // and the exit code is kbpush's own.
    args.insert(args.begin(),
                {"-c", R"(PATH=$1 && HOME=$2 && shift 2 && exec "$@")", "sh", searchPath,
                 home.empty() ? std::getenv("HOME") : home, KBPUSH_BINARY});
    return runBinary("/bin/sh", args, env);
  }

  // The documents and log of the API walk and of git, side by side.
  struct Both {
    std::vector<Document> apiDocuments, gitDocuments;
    std::vector<std::string> apiLog, gitLog;
  };
  // Runs the same command twice, changing only KBPUSH_FETCH, and clears the knowledge API before
  // each run so that the documents of one are not counted for the other. The checks inside are
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  Both runBoth(const std::string& platform, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& tokenEnv) {
    Both both;
    for (const char* fetch : {"api", "git"}) {
      knowledge.clear();
      auto env = tokenEnv;
      env.emplace_back("KBPUSH_FETCH", fetch);
      env.emplace_back("TMPDIR", scratch.string());
      RunResult run = kbpush(platform, args, env);
      EXPECT_EQ(run.exitCode, 0) << fetch << "\n" << run.out << run.err;
      const bool git = std::string_view(fetch) == "git";
      (git ? both.gitDocuments : both.apiDocuments) = uploadedDocuments(knowledge);
      (git ? both.gitLog : both.apiLog) = logMessages(run.out);
    }
    return both;
  }

  // The git walk logs one line more; everything else is the API walk's.
  static void expectSameWalk(Both both, const std::string& cloneURL) {
    EXPECT_THAT(both.gitLog, Contains(kReadingLine + cloneURL));
    // The line must be there before it is removed; what is left has to match the API log in order
    // as well as in content. Both is passed by value, so the caller's lists keep their entries.
    std::erase(both.gitLog, kReadingLine + cloneURL);
    EXPECT_EQ(both.gitLog, both.apiLog);
    EXPECT_EQ(both.gitDocuments, both.apiDocuments);
  }

  // Declared first because the paths below are built from it; members are set up in this order and
  // destroyed in reverse.
  TempDir tmp;
  GitRepo repo{tmp.path() / "work"};
  fs::path served = tmp.path() / "served";
  // Serves as TMPDIR for the runs. It is created here, before any run, and has to exist later too,
  // because fs::is_empty throws on a missing path.
  fs::path scratch = [this] {
    fs::create_directories(tmp.path() / "scratch");
    return tmp.path() / "scratch";
  }();
  fakes::FakeKnowledgeAPI knowledge;
};

TEST_F(HostedGitTest, GitHubThroughGitGivesTheAPIWalksDocuments) {
  fakes::GitHttpBackend backend(served.string(), "x-access-token", kToken);
  fakes::FakeGitHubAPI github("/api/v3/");
  ASSERT_TRUE(github.ok());
  serveGitHub(github, backend);
  const std::string cloneURL = github.serverURL() + "/acme/tools.git";
  // Without --branch kbpush has to take the default branch from the API's answer; the second round
  // names a branch with a slash in it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--branch", "feature/x"}}) {
    SCOPED_TRACE(args.empty() ? "default branch" : "feature/x");
    std::vector<std::string> all = {"--github-url", github.serverURL()};
    all.insert(all.end(), args.begin(), args.end());
    Both both = runBoth("github", all, {{"GITHUB_TOKEN", kToken}});
    // Two empty lists would compare equal, so the comparison below means something only if
    // documents were uploaded.
    ASSERT_FALSE(both.gitDocuments.empty());
    // The one file GitHub's client refuses to ask for comes through git.
    EXPECT_EQ(std::erase(both.apiLog,
                         "Failed to process file notes..md: failed to get file "
                         "content for notes..md: path must not contain '..' due to "
                         "auth vulnerability issue"),
              1u);
    // The git side of the same difference: one upload line and one document, each removed exactly
    // once. After that the two walks must be equal.
    EXPECT_EQ(std::erase(both.gitLog, "Successfully uploaded: notes..md"), 1u);
    EXPECT_EQ(std::erase_if(both.gitDocuments,
                            [](const Document& d) {
                              return d.title == "notes..md" && d.content == "two dots\n";
                            }),
              1u);
    expectSameWalk(both, cloneURL);
    const auto big = std::ranges::find(both.gitDocuments, "big.txt", &Document::title);
    ASSERT_NE(big, both.gitDocuments.end());
    EXPECT_EQ(big->content, std::string(1536 * 1024, 'b'));
    // main.cpp was last changed by commit three, whose date is already in UTC, so the expected
    // text is the commit's own date.
    const auto main = std::ranges::find(both.gitDocuments, "main.cpp", &Document::title);
    ASSERT_NE(main, both.gitDocuments.end());
    EXPECT_EQ(main->lastUpdateTime, "2024-03-04T05:06:07Z");
  }
  EXPECT_TRUE(fs::is_empty(scratch));
}

TEST_F(HostedGitTest, GitLabThroughGitGivesTheAPIWalksDocuments) {
  fakes::GitHttpBackend backend(served.string(), "oauth2", kToken);
  // The GitLab fake's addFile takes no branch, so each branch gets a new fake that holds its tree
  // alone.
  for (const std::string branch : {"main", "feature/x"}) {
    SCOPED_TRACE(branch);
    fakes::FakeGitLabAPI gitlab;
    ASSERT_TRUE(gitlab.ok());
    serveGitLab(gitlab, backend, branch);
    std::vector<std::string> args = {"--gitlab-url", gitlab.baseURL()};
    if (branch != "main") {
      args.insert(args.end(), {"--branch", branch});
    }
    const Both both = runBoth("gitlab", args, {{"GITLAB_TOKEN", kToken}});
    ASSERT_FALSE(both.gitDocuments.empty());
    expectSameWalk(both, gitlab.baseURL() + "/acme/tools.git");
    const auto guide = std::ranges::find(both.gitDocuments, "helper.h", &Document::title);
    ASSERT_NE(guide, both.gitDocuments.end());
    // helper.h comes from commit two, and GitLab's date keeps its -07:00. Through GitHub the same
    // moment would read 2024-02-03T11:05:06Z.
    EXPECT_EQ(guide->lastUpdateTime, "2024-02-03T04:05:06-07:00");
  }
  EXPECT_TRUE(fs::is_empty(scratch));
}

// A git first on PATH records every command line kbpush gives git; the
// token is on none of them, nor in the output, the cache or TMPDIR, and
// git mode asks the API for the repository alone. The user's own git
// configuration (an insteadOf that sends the clone elsewhere) is not read.
// A second run fetches into the kept clone, and two runs at once share it.
TEST_F(HostedGitTest, TheTokenReachesGitThroughItsEnvironmentAlone) {
  fakes::GitHttpBackend backend(served.string(), "x-access-token", kToken);
  fakes::FakeGitHubAPI github("/api/v3/");
  ASSERT_TRUE(github.ok());
  serveGitHub(github, backend);
  const fs::path bin = tmp.path() / "bin";
  const fs::path commands = tmp.path() / "commands";
  fs::create_directories(bin);
  // The real git is looked up before the recording one is on PATH and is called by the path found
  // here, so the script does not end up calling itself.
  auto realGit = base::findProgram("git", base::programSearchPath());
  ASSERT_TRUE(realGit);
  // "$*" puts one command's arguments on one line, and >> lets all runs add to the same record.
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before chmod and the first run.
  std::ofstream(bin / "git") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << commands.string()
                             << "'\nexec '" << *realGit << "' \"$@\"\n";
  ASSERT_EQ(::chmod((bin / "git").c_str(), 0755), 0);
  const std::string searchPath = bin.string() + ":" + std::getenv("PATH");
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  // If git read this file, it would turn the clone URL into one on localhost port 1 and the run
  // would fail, so a successful run shows that the file was left out.
  std::ofstream(home / ".gitconfig")
      << "[url \"http://localhost:1/\"]\n\tinsteadOf = " << github.serverURL() << "/\n";
  const fs::path cache = tmp.path() / "cache";
  const std::vector<std::pair<std::string, std::string>> env = {
      {"GITHUB_TOKEN", kToken},
      {"KBPUSH_FETCH", "git"},
      {"KBPUSH_CACHE_DIR", cache.string()},
      {"TMPDIR", scratch.string()}};
  const std::vector<std::string> args = {"--github-url", github.serverURL()};

  std::string output;
  std::vector<Document> first;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      // A new commit on the host reaches the kept clone.
      repo.write("README.md", "# tools, again\n");
      repo.commit("four", "2024-05-06T07:08:09Z");
      repo.git({"push", "-q", (served / "acme" / "tools.git").string(), "main"});
    }
    // The fetch count and the request list keep growing over the rounds, so their values before
    // the run are kept and only what comes after is checked.
    const int fetched = backend.fetches();
    knowledge.clear();
    const std::size_t asked = github.requests().size();
    RunResult run = kbpush("github", args, env, searchPath, home.string());
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    output += run.out + run.err;
    const auto documents = uploadedDocuments(knowledge);
    // Six are README.md, main.cpp, guide.md, notes..md, helper.h and big.txt. The filter drops
    // logo.png, and the submodule has no content to upload. The new commit in round two changes a
    // file but adds none.
    EXPECT_EQ(documents.size(), 6u);
    if (round == 0) {
      first = documents;
    } else {
      ASSERT_EQ(documents.size(), first.size());
      // Comparing by position also requires both runs to upload in the same order; README.md alone
      // may differ.
      for (std::size_t i = 0; i < documents.size(); ++i) {
        if (documents[i].title == "README.md") {
          EXPECT_EQ(documents[i].content, "# tools, again\n");
          EXPECT_EQ(documents[i].lastUpdateTime, "2024-05-06T07:08:09Z");
        } else {
          EXPECT_EQ(documents[i], first[i]);
        }
      }
      first = documents;
    }
    std::vector<std::string> apiPaths;
    const auto requests = github.requests();
    for (std::size_t i = asked; i < requests.size(); ++i) {
      // Git's requests pass through the same fake server and have ".git/" in their path. Once they
      // are set aside, the single request for the repository must remain, with no tree, content or
      // commit calls.
      if (requests[i].path.find(".git/") == std::string::npos) {
        apiPaths.push_back(requests[i].path);
      }
    }
    EXPECT_EQ(apiPaths, std::vector<std::string>{"/api/v3/repos/acme/tools"});
    // The clone (or the fetch of what is new), then the blobs it lacks in
    // one request. A blob fetched lazily per file would ask once a file.
    EXPECT_LE(backend.fetches() - fetched, 3);
  }
  // Two runs at once wait for each other on the kept clone.
  knowledge.clear();
  // The two results exist before the threads start, and each thread writes only its own. The
  // jthreads join at the end of the inner block, so both runs are over when the results are read.
  std::vector<RunResult> together(2);
  {
    std::jthread one([&] { together[0] = kbpush("github", args, env, searchPath, home.string()); });
    std::jthread two([&] { together[1] = kbpush("github", args, env, searchPath, home.string()); });
  }
  for (const RunResult& run : together) {
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    output += run.out + run.err;
  }
  // Each run uploads the full set, so two runs give 2 * 6 = 12 documents.
  EXPECT_EQ(uploadedDocuments(knowledge).size(), 2 * first.size());

  const std::string recorded = slurp(commands);
  // These two lines show that kbpush really went through the recording git, for the clone and for
  // the later fetch; an empty record would pass the search for the token below.
  EXPECT_THAT(recorded, HasSubstr("clone --bare --single-branch --branch main"));
  EXPECT_THAT(recorded, HasSubstr("fetch --quiet --no-tags origin"));
  // Basic authentication sends "user:password" in base64, where the plain token can no longer be
  // seen, so both forms are searched for.
  const std::string basic = base::base64Encode(std::string("x-access-token:") + kToken);
  for (const std::string& place :
       {recorded, output, everythingUnder(cache), everythingUnder(scratch)}) {
    EXPECT_THAT(place, Not(HasSubstr(kToken)));
    EXPECT_THAT(place, Not(HasSubstr(basic)));
  }
  EXPECT_TRUE(fs::is_empty(scratch));
  const std::string port = github.serverURL().substr(github.serverURL().rfind(':') + 1);
  EXPECT_TRUE(fs::is_directory(cache / ("127.0.0.1_" + port) / "acme" / "tools.git"));
  EXPECT_THAT(backend.authorizations(), ::testing::Each("Basic " + basic));
}

// A wrong token fails the repository with git's words and uploads nothing;
// a clone URL on another host is refused before anything is sent there.
TEST_F(HostedGitTest, ACloneThatCannotBeTrustedOrReadFailsTheRepository) {
  fakes::GitHttpBackend backend(served.string(), "x-access-token", kToken);
  fakes::FakeGitHubAPI github("/api/v3/");
  ASSERT_TRUE(github.ok());
  serveGitHub(github, backend);
  int elsewhere = 0;
  fakes::LoopbackHttpServer other(
      [&](const httplib::Request&, httplib::Response&) { ++elsewhere; });
  ASSERT_TRUE(other.ok());
  const std::string cloneURL = github.serverURL() + "/acme/tools.git";
  const std::string foreign =
      "http://localhost:" + std::to_string(other.port()) + "/acme/tools.git";

  // The token handed to kbpush, the clone URL the API announces, and the exact log line that must
  // follow.
  struct Case {
    std::string token;
    std::string cloneURL;
    std::string error;
  };
  // In the first case the API part succeeds, as the GitHub fake is given no token to check, and
  // the clone is what fails: git wants to ask for a user name and may not prompt. In the second
  // the token is right but the announced host is not the API's.
  const std::vector<Case> cases = {
      {"wrong-token", cloneURL,
       "Error processing repository acme/tools: failed to clone " + cloneURL +
           ": fatal: could not read Username for '" + github.serverURL() +
           "': terminal prompts disabled"},
      {kToken, foreign,
       "Error processing repository acme/tools: refusing to clone " + foreign +
           ": the token goes only to " + github.serverURL()},
  };
  // An unsupported way to read fails before anything is asked.
  RunResult unsupported = kbpush("github", {"--github-url", github.serverURL()},
                                 {{"GITHUB_TOKEN", kToken}, {"KBPUSH_FETCH", "svn"}});
  // This runs ahead of the cases, while the request lists are still empty, so they can show that
  // nothing was asked.
  EXPECT_EQ(unsupported.exitCode, 1);
  EXPECT_THAT(unsupported.err,
              HasSubstr("Error: unsupported KBPUSH_FETCH value \"svn\" (supported: api, git)\n"));
  EXPECT_TRUE(github.requests().empty());
  EXPECT_TRUE(knowledge.requests().empty());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.cloneURL);
    knowledge.clear();
    github.setRepository({.owner = "acme",
                          .name = "tools",
                          .defaultBranch = "main",
                          .htmlURL = "https://github.example/acme/tools",
                          .cloneURL = c.cloneURL});
    RunResult run =
        kbpush("github", {"--github-url", github.serverURL()},
               {{"GITHUB_TOKEN", c.token}, {"KBPUSH_FETCH", "git"}, {"TMPDIR", scratch.string()}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(logMessages(run.out), Contains(c.error)) << run.out;
    // The token stays out of the output on failure too, where git's own message is passed on.
    EXPECT_THAT(run.out + run.err, Not(HasSubstr(c.token)));
    EXPECT_TRUE(uploadedDocuments(knowledge).empty());
    EXPECT_TRUE(fs::is_empty(scratch));
  }
  EXPECT_EQ(elsewhere, 0);
}

// SIGTERM while git clones: the clone's directory goes with the run.
TEST_F(HostedGitTest, AnInterruptedCloneLeavesNothingInTMPDIR) {
  fakes::GitHttpBackend backend(served.string(), "x-access-token", kToken);
  fakes::FakeGitHubAPI github("/api/v3/");
  ASSERT_TRUE(github.ok());
  serveGitHub(github, backend);
  // Guards asked and release. The one condition variable serves both ways: the handler reports
  // that git has asked, and the test tells it when it may answer.
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  bool release = false;
  // Takes the place of the handler serveGitHub installed. API requests are still answered, but a
  // git request is held open, which keeps the clone unfinished for as long as the test needs.
  github.setHandler(
      [&](const fakes::RecordedRequest& request) -> std::optional<fakes::GitHubReply> {
        if (request.path.find(".git/") == std::string::npos) {
          return std::nullopt;
        }
        std::unique_lock lock(mutex);
        asked = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return fakes::GitHubReply{.status = 503};
      });

  const std::vector<std::string> argv = {
      KBPUSH_BINARY,       "--platform",          "github",
      "--repository-path", "acme/tools",          "--github-url",
      github.serverURL(),  "--knowledge-api-url", knowledge.baseURL()};
  // execve passes on this environment and nothing else, so PATH has to be in it for git to be
  // found.
  const std::vector<std::string> envp = {
      "PATH=" + std::string(std::getenv("PATH")), "GITHUB_TOKEN=" + std::string(kToken),
      "VELMORA_TOKEN=velmora", "KBPUSH_FETCH=git", "TMPDIR=" + scratch.string()};
  // The test forks by itself because it needs the process id to send the signal to while the run
  // is still going.
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    // execve finds the end of each array by its null pointer. The entries before it point into
    // argv and envp, which must stay alive until the call.
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (const auto& var : envp) {
      vars.push_back(const_cast<char*>(var.c_str()));
    }
    vars.push_back(nullptr);
    // Only calls that are safe between fork and exec in a threaded process.
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDOUT_FILENO);
    ::execve(KBPUSH_BINARY, args.data(), vars.data());
    ::_exit(127);
  }
  {
    std::unique_lock lock(mutex);
    // The condition is checked under the lock, so a request that came in before this wait is not
    // missed.
    changed.wait(lock, [&] { return asked; });
  }
  // Shows that the clone's directory was there before the signal; otherwise finding TMPDIR empty
  // at the end would prove nothing.
  EXPECT_FALSE(fs::is_empty(scratch));
  ::kill(pid, SIGTERM);
  int status = 0;
  // waitpid can be cut short by a signal to the test itself, and is then called again. The git
  // request is still unanswered at this point, so kbpush has to end without the server's reply.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mutex);
    // Lets the held handler return, now that kbpush is gone. It is set under the mutex so that the
    // waiting thread cannot miss the change.
    release = true;
  }
  changed.notify_all();
  // The process must be ended by SIGTERM itself; a normal exit, even with an error code, would not
  // pass.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(fs::is_empty(scratch));
}

}  // namespace
}  // namespace kbpush::e2e
