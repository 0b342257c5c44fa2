// Completion as a person meets it: the scripts kbpush generates, loaded the
// way a user or a package loads them, and driven through each shell's own
// completion machinery. bash and zsh run on a pseudo-terminal, so readline
// and zle split the line at "=", insert and quote the words themselves; fish
// has a completion query of its own.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "e2e/e2e_support.h"

namespace kbpush::e2e {
namespace {

namespace fs = std::filesystem;

// The shell's program, or empty when it is not installed.
std::string installedShell(std::string_view name) {
  auto found = base::findProgram(name, base::programSearchPath());
  return found ? *found : std::string();
}

#define SKIP_WITHOUT(program, name)                                                       \
  if ((program).empty()) {                                                                \
    GTEST_SKIP() << (name) << " is not installed (scripts/setup.sh installs it), so its " \
                 << "completion cannot be tried";                                         \
  }

// What the line editor holds is printed between these by a key binding.
constexpr std::string_view kLineStart = "<line>";
constexpr std::string_view kLineEnd = "</line>";
// A shell that prints nothing expected for this long has failed the test; a
// working one answers in milliseconds.
constexpr auto kPatience = std::chrono::seconds(20);

// An interactive shell on a pseudo-terminal of its own, ended with the test.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
           const fs::path& workDir) {
    winsize size{.ws_row = 50, .ws_col = 250, .ws_xpixel = 0, .ws_ypixel = 0};
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      std::vector<char*> args;
      for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
      }
      args.push_back(nullptr);
      std::vector<char*> env;
      for (const auto& entry : environment) {
        env.push_back(const_cast<char*>(entry.c_str()));
      }
      env.push_back(nullptr);
      if (chdir(workDir.c_str()) == 0) {
        execve(args[0], args.data(), env.data());
      }
      _exit(127);
    }
    EXPECT_GT(pid_, 0) << "forkpty failed";
  }
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) {
      close(master_);
    }
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void type(std::string_view keys) {
    while (!keys.empty()) {
      ssize_t written = write(master_, keys.data(), keys.size());
      ASSERT_GT(written, 0) << "cannot type into the terminal";
      keys.remove_prefix(static_cast<size_t>(written));
    }
  }

  // Everything written to the screen up to and including the first `text`
  // not yet waited for; empty (and a failed test) when it never comes.
  std::string waitFor(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (true) {
      if (auto at = screen_.find(text); at != std::string::npos) {
        std::string shown = screen_.substr(0, at + text.size());
        screen_.erase(0, at + text.size());
        return shown;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{.fd = master_, .events = POLLIN, .revents = 0};
      char chunk[4096];
      ssize_t got = 0;
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0 ||
          (got = read(master_, chunk, sizeof chunk)) <= 0) {
        ADD_FAILURE() << "the shell never wrote " << text << "; the screen so far:\n" << screen_;
        return {};
      }
      screen_.append(chunk, static_cast<size_t>(got));
    }
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
};

// A home directory to complete in: two directories, a file beginning like
// one of them, which must never be offered, a name that needs quoting and a
// hidden directory, offered only once a dot is typed.
class CompletionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home() / "alpha");
    fs::create_directories(home() / "beta");
    fs::create_directories(home() / "with space");
    fs::create_directories(home() / ".hidden");
    std::ofstream(home() / "alpine.txt") << "not a directory\n";
    // The scripts call back the program by the name a user types.
    fs::create_directories(bin());
    fs::create_symlink(fs::absolute(KBPUSH_BINARY), bin() / "kbpush");
  }

  fs::path home() const { return root_.path() / "home"; }
  fs::path bin() const { return root_.path() / "bin"; }
  fs::path path(std::string_view name) const { return root_.path() / name; }

  // The script kbpush prints for `shell`, written to `file`.
  void generateScript(const std::string& shell, const fs::path& file) const {
    RunResult generated = runBinary(KBPUSH_BINARY, {"completion", shell});
    ASSERT_EQ(generated.exitCode, 0) << generated.err;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << generated.out;
  }

  std::vector<std::string> environment() const {
    return {"HOME=" + home().string(), "PATH=" + bin().string() + ":/usr/bin:/bin", "TERM=xterm",
            "LANG=C.UTF-8", "ZDOTDIR=" + path("zdotdir").string()};
  }

 private:
  TempDir root_;
};

// Keys typed into a fresh shell, the line the editor then holds, and what
// the first TAB lists when it cannot settle on one completion.
struct TypedCase {
  std::string keys;
  std::string line;
  std::vector<std::string> listed = {};
  std::vector<std::string> neverListed = {};
};

// One table for both line editors: what a person types and sees is the same
// in bash and zsh. Each case runs in a shell of its own, so every TAB is the
// first one after the script was loaded.
const std::vector<TypedCase>& typedCases() {
  static const std::vector<TypedCase> cases = {
      {"kbpush ver\t", "kbpush version "},
      {"kbpush --platform=\t", "kbpush --platform=", {"github", "gitlab", "local"}, {"=="}},
      {"kbpush --platform=l\t", "kbpush --platform=local "},
      {"kbpush --platform=lo\t", "kbpush --platform=local "},
      {"kbpush --platform=gitl\t", "kbpush --platform=gitlab "},
      {"kbpush --platform \t", "kbpush --platform ", {"github", "gitlab", "local"}},
      {"kbpush --platform gith\t", "kbpush --platform github "},
      {"kbpush completion \t", "kbpush completion ", {"bash", "fish", "powershell", "zsh"}},
      {"kbpush --repository-path=\t",
       "kbpush --repository-path=",
       {"alpha/", "beta/"},
       {".hidden", "alpine", "=="}},
      {"kbpush --repository-path \t",
       "kbpush --repository-path ",
       {"alpha/", "beta/"},
       {".hidden", "alpine"}},
      {"kbpush --repository-path .h\t", "kbpush --repository-path .hidden/"},
      {"kbpush --repository-path ~/al\t", "kbpush --repository-path ~/alpha/"},
      {"kbpush --repository-path=~/al\t", "kbpush --repository-path=~/alpha/"},
      {"kbpush --repository-path a\t", "kbpush --repository-path alpha/"},
      {"kbpush --repository-path x,~/al\t", "kbpush --repository-path x,~/alpha/"},
      {"kbpush --repository-path=x,~/b\t", "kbpush --repository-path=x,~/beta/"},
      {"kbpush --repository-path ~/wi\t", "kbpush --repository-path ~/with\\ space/"},
      {"kbpush --repository-path x,~/wi\t", "kbpush --repository-path x,~/with\\ space/"},
      {"kbpush --clean --repository-path=al\t", "kbpush --clean --repository-path=alpha/"},
  };
  return cases;
}

// Types the case's keys and then Ctrl-T, bound to print the editor's line;
// checks the line and what was listed on the way.
void expectTyped(Terminal& terminal, const TypedCase& typed, std::string_view context) {
  terminal.waitFor("READY> ");
  terminal.type(typed.keys);
  terminal.type("\x14");
  std::string listing = terminal.waitFor(kLineStart);
  std::string rest = terminal.waitFor(kLineEnd);
  EXPECT_EQ(rest.substr(0, rest.size() - kLineEnd.size()), typed.line) << context << typed.keys;
  for (const auto& word : typed.listed) {
    EXPECT_THAT(listing, ::testing::HasSubstr(word)) << context << typed.keys;
  }
  for (const auto& word : typed.neverListed) {
    EXPECT_THAT(listing, ::testing::Not(::testing::HasSubstr(word))) << context << typed.keys;
  }
}

// Debian's and Ubuntu's interactive bash loads bash-completion, which
// changes how words reach a completion function; both ways must work.
TEST_F(CompletionFixture, BashCompletesOnTheLineAsTyped) {
  const std::string bash = installedShell("bash");
  SKIP_WITHOUT(bash, "bash");
  const fs::path bashCompletion = "/usr/share/bash-completion/bash_completion";
  if (!fs::exists(bashCompletion)) {
    GTEST_SKIP() << bashCompletion << " is missing (scripts/setup.sh installs bash-completion), "
                 << "so completion under it cannot be tried";
  }
  generateScript("bash", path("kbpush.bash"));
  const std::vector<std::pair<std::string, std::string>> loads = {
      {"plain bash", ""},
      {"bash-completion", fmt::format("source {}\n", bashCompletion.string())},
  };
  for (const auto& [how, load] : loads) {
    // The first TAB lists the candidates when there are several, as with a
    // second TAB by default, so that one TAB shows everything offered.
    std::ofstream(path("bashrc")) << fmt::format(
        "PS1='READY> '\n"
        "{}"
        "source {}\n"
        "bind 'set show-all-if-ambiguous on'\n"
        "bind -x '\"\\C-t\": printf \"\\n{}%s{}\\n\" \"$READLINE_LINE\"'\n",
        load, path("kbpush.bash").string(), kLineStart, kLineEnd);
    for (const auto& c : typedCases()) {
      Terminal terminal({bash, "--noprofile", "--rcfile", path("bashrc").string(), "-i"},
                        environment(), home());
      expectTyped(terminal, c, how + ": ");
    }
  }
}

// A zsh start-up file: `load` sets up completion, then Ctrl-T shows the line.
// compinit keeps its dump beside the file, one per way of loading, so only a
// test's first shell pays for scanning $fpath.
void writeZshrc(const fs::path& zdotdir, std::string_view load) {
  fs::create_directories(zdotdir);
  std::ofstream(zdotdir / ".zshrc") << fmt::format(
      "PROMPT='READY> '\n"
      "{}"
      "show-line() {{ print -rn -- $'\\n{}'\"$BUFFER\"$'{}\\n' }}\n"
      "zle -N show-line\n"
      "bindkey '^T' show-line\n",
      load, kLineStart, kLineEnd);
}

std::string zshFromFpath(const fs::path& fpathDir, const fs::path& dump) {
  return fmt::format("fpath=({} $fpath)\nautoload -Uz compinit && compinit -u -d {}\n",
                     fpathDir.string(), dump.string());
}

// How zsh finds the script decides whether the first TAB completes: from
// $fpath the file is autoloaded as the completion function itself, while a
// sourced script registers a function.
TEST_F(CompletionFixture, ZshCompletesOnTheFirstTab) {
  const std::string zsh = installedShell("zsh");
  SKIP_WITHOUT(zsh, "zsh");
  generateScript("zsh", path("fpath") / "_kbpush");
  const std::vector<std::pair<std::string, std::string>> loads = {
      {"from fpath", zshFromFpath(path("fpath"), path("dump-fpath"))},
      {"sourced", fmt::format("autoload -Uz compinit && compinit -u -d {}\nsource {}\n",
                              path("dump-sourced").string(), (path("fpath") / "_kbpush").string())},
  };
  for (const auto& [how, load] : loads) {
    writeZshrc(path("zdotdir"), load);
    for (const auto& c : typedCases()) {
      // -d: the system's start-up files would add their own completion set-up.
      Terminal terminal({zsh, "-d", "-i"}, environment(), home());
      expectTyped(terminal, c, how + ": ");
    }
  }
}

TEST_F(CompletionFixture, ZshListsThePlatformsOnTheFirstTab) {
  const std::string zsh = installedShell("zsh");
  SKIP_WITHOUT(zsh, "zsh");
  generateScript("zsh", path("fpath") / "_kbpush");
  writeZshrc(path("zdotdir"), zshFromFpath(path("fpath"), path("dump")));
  Terminal terminal({zsh, "-d", "-i"}, environment(), home());
  terminal.waitFor("READY> ");
  terminal.type("kbpush --platform \t\x14");
  std::string listing = terminal.waitFor(kLineStart);
  EXPECT_THAT(listing,
              ::testing::AllOf(::testing::HasSubstr("gitlab"), ::testing::HasSubstr("github"),
                               ::testing::HasSubstr("local")));
}

// fish prints what it would offer for a line, descriptions after a tab,
// sorted by name.
TEST_F(CompletionFixture, FishOffersDirectoriesForRepositoryPaths) {
  const std::string fish = installedShell("fish");
  SKIP_WITHOUT(fish, "fish");
  struct FishCase {
    std::string flags;  // of `kbpush completion fish`
    std::string line;
    std::string offered;
  };
  const std::vector<FishCase> cases = {
      {"", "kbpush --repository-path ",
       "alpha/\tDirectory\nbeta/\tDirectory\nwith space/\tDirectory\n"},
      {"", "kbpush --repository-path=x,~/al", "--repository-path=x,~/alpha/\tDirectory\n"},
      {"", "kbpush --platform local --repository-path a,b", "a,beta/\tDirectory\n"},
      {"--no-descriptions", "kbpush --repository-path ~/", "~/alpha/\n~/beta/\n~/with space/\n"},
      {"", "kbpush --branch ", ""},
  };
  for (const auto& c : cases) {
    std::ofstream(path("test.fish")) << fmt::format(
        "set -gx HOME {}\nset -gx PATH {} $PATH\ncd $HOME\n"
        "kbpush completion fish {} | source\ncomplete -C '{}'\n",
        home().string(), bin().string(), c.flags, c.line);
    RunResult result = runBinary(fish, {"--no-config", path("test.fish").string()});
    EXPECT_EQ(result.out, c.offered) << c.flags << " " << c.line << "\n" << result.err;
  }
}

}  // namespace
}  // namespace kbpush::e2e
