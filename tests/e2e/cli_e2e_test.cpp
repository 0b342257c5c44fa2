// The built kbpush's command line as a user meets it: streams and exit
// statuses of a few invocations, and the completion scripts loaded into real
// shells.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "kbpush/build_info.h"

namespace kbpush::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;

// Compared with StartsWith, so the list of commands and flags that follows can change without
// breaking the help cases.
const std::string kRootHelpStart =
    "A command-line tool to traverse GitLab, GitHub, or local Git repositories and upload all "
    "files to a Velmora Knowledge Bucket. Supports single repositories or multiple repositories "
    "specified as comma-separated paths.\n\nUsage:\n  kbpush [flags]\n  kbpush [command]\n";

// A shell found on the search path, or empty.
std::string findProgram(const std::string& name) {
  // An unset PATH is read as an empty one, since a stream cannot be built from a null pointer; the
  // loop then finds nothing.
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) {
    auto candidate = std::filesystem::path(dir) / name;
    // An empty PATH element is passed over, although shells take it as the current directory.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return {};
}

// A single quote cannot be escaped inside single quotes, so it closes them, adds an escaped quote
// and opens them again: it's becomes 'it'\''s'. An empty word becomes '', which keeps its place in
// a shell array.
std::string shellQuote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// The directory of the built kbpush goes first on the search path, so a
// script calls back the program under test by the name a user types.
std::string builtProgramDir() {
  // The result is already quoted, so scripts splice it in as it is and must not put quotes around
  // it.
  return shellQuote(std::filesystem::path(KBPUSH_BINARY).parent_path().string());
}

// The cases below fill these fields by position, so their order matters. The name becomes part of
// the test's name, so it must be unique and hold only letters, digits and underscores.
struct InvocationCase {
  std::string name;
  std::string binary;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  int exitCode;
  Matcher<const std::string&> out;
  Matcher<const std::string&> err;
};

// GoogleTest finds this by argument-dependent lookup and shows a failing case by its arguments
// instead of the struct's raw bytes.
void PrintTo(const InvocationCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.args);
}

class BuiltProgram : public ::testing::TestWithParam<InvocationCase> {};

TEST_P(BuiltProgram, AnswersOnTheRightStreams) {
  const InvocationCase& c = GetParam();
  RunResult result = runBinary(c.binary, c.args, c.env);
  EXPECT_EQ(result.exitCode, c.exitCode);
  EXPECT_THAT(result.out, c.out);
  EXPECT_THAT(result.err, c.err);
}

// A missing setting prints its error before the usage text and again as the last line, hence the
// matchers for both ends. Setting the token moves the error on to repository-path, which shows the
// variable is read, while an empty token counts as missing. The extra word after version is
// ignored, "versoin" is misspelt to bring up the suggestion, and an unknown help topic goes to
// stderr but still exits with 0.
INSTANTIATE_TEST_SUITE_P(
    Invocations, BuiltProgram,
    ::testing::Values(
        InvocationCase{
            "NoArguments",
            KBPUSH_BINARY,
            {},
            {},
            1,
            Eq(""),
            ::testing::AllOf(
                StartsWith("Error: velmora-token is required\nUsage:\n  kbpush [flags]\n"),
                EndsWith("for more information about a command.\n\n"
                         "Error: velmora-token is required\n"))},
        InvocationCase{"TokenFromEnvironment",
                       KBPUSH_BINARY,
                       {},
                       {{"VELMORA_TOKEN", "secret"}},
                       1,
                       Eq(""),
                       ::testing::AllOf(StartsWith("Error: repository-path is required\n"),
                                        EndsWith("\n\nError: repository-path is required\n"))},
        InvocationCase{"EmptyTokenVariable",
                       KBPUSH_BINARY,
                       {},
                       {{"VELMORA_TOKEN", ""}},
                       1,
                       Eq(""),
                       StartsWith("Error: velmora-token is required\n")},
        InvocationCase{"Version",
                       KBPUSH_BINARY,
                       {"version", "extra"},
                       {},
                       0,
                       Eq(fmt::format("kbpush version {}\n", build::kVersion)),
                       Eq("")},
        InvocationCase{
            "Help", KBPUSH_BINARY, {"--help"}, {}, 0, StartsWith(kRootHelpStart), Eq("")},
        InvocationCase{"NameIndependentOfFile",
                       KBPUSH_LOOPBACK_BINARY,
                       {"-h"},
                       {},
                       0,
                       StartsWith(kRootHelpStart),
                       Eq("")},
        InvocationCase{"UnknownCommand",
                       KBPUSH_BINARY,
                       {"versoin"},
                       {},
                       1,
                       Eq(""),
                       Eq("Error: unknown command \"versoin\" for \"kbpush\"\n\nDid you mean "
                          "this?\n\tversion\n\nRun 'kbpush --help' for usage.\n"
                          "Error: unknown command \"versoin\" for \"kbpush\"\n\nDid you mean "
                          "this?\n\tversion\n\n")},
        InvocationCase{"UnknownHelpTopic",
                       KBPUSH_BINARY,
                       {"help", "nope"},
                       {},
                       0,
                       Eq(""),
                       StartsWith("Unknown help topic [`nope`]\nUsage:\n")}),
    [](const auto& info) { return info.param.name; });

// Each expected reply ends in a newline, the last one included, and the order counts. An empty
// string means no replies at all.
struct BashCase {
  std::vector<std::string> words;  // COMP_WORDS; the cursor is at the end of the last
  std::string replies;             // COMPREPLY, one per line
};

// Loads the generated script into bash and calls the function it registered
// the way bash would for a TAB at the end of the line.
TEST(BashCompletion, CompletesThroughTheProgram) {
  const std::string bash = findProgram("bash");
  ASSERT_FALSE(bash.empty());
  // "gi" keeps gitlab and github but drops local. The case ending in "z" puts a flag with a value
  // before the command, so "x" must be taken as that value and not as a command.
  const std::vector<BashCase> cases = {
      {{"kbpush", "ver"}, "version\n"},
      {{"kbpush", ""}, "completion\nhelp\nversion\n"},
      {{"kbpush", "--platform", ""}, "gitlab\ngithub\nlocal\n"},
      {{"kbpush", "--pl"}, "--platform\n"},
      {{"kbpush", "--platform", "=", "gi"}, "gitlab\ngithub\n"},
      // Readline replaces only what follows the "=", which bash made a word.
      {{"kbpush", "--platform", "="}, "gitlab\ngithub\nlocal\n"},
      {{"kbpush", "--clean", "--repository-path", "x", "completion", "z"}, "zsh\n"},
      {{"kbpush", "help", "v"}, "version\n"},
      {{"kbpush", "version", ""}, ""},
  };
  for (const auto& c : cases) {
    // The same words are built twice, quoted for the COMP_WORDS array and plain for COMP_LINE. For
    // "kbpush" and "" the array gets 'kbpush' '' and the line is "kbpush " with its trailing
    // space, which is how a TAB after a space looks.
    std::string words;
    std::string line;
    for (const auto& word : c.words) {
      words += shellQuote(word) + " ";
      line += (line.empty() ? "" : " ") + word;
    }
    // complete -p prints the registration as a command, and its third word is the function's name
    // as long as -F is the first option. The function is called with the command, the current word
    // and the one before it, as bash does. The last line prints nothing for an empty COMPREPLY,
    // where printf alone would still print an empty line.
    std::string script = "PATH=" + builtProgramDir() + ":\"$PATH\"\nCOMP_WORDS=(" + words +
                         ")\nCOMP_LINE=" + shellQuote(line) + "\n" + R"sh(
source <(kbpush completion bash) || exit 2
read -ra registration <<< "$(complete -p kbpush)" || exit 3
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"${registration[2]}" kbpush "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"
)sh";
    RunResult result = runBinary(bash, {"--norc", "-c", script});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, c.replies) << line;
  }
}

// fish has a completion query of its own, so its script runs for real.
TEST(FishCompletion, CompletesThroughTheProgram) {
  const std::string fish = findProgram("fish");
  // A shell that is not installed fails the test; it is not skipped.
  ASSERT_FALSE(fish.empty());
  // Each case is the flag for the script, the line typed and the expected output. The first two
  // differ only in the flag, which removes the tab and description. For "--platform=gi" fish gets
  // the whole word back, while the bash replies above hold only the value.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "kbpush ver", "version\tPrint the version number\n"},
      {"--no-descriptions", "kbpush ver", "version\n"},
      {"", "kbpush --platform ", "github\ngitlab\nlocal\n"},
      {"", "kbpush --platform=gi", "--platform=github\n--platform=gitlab\n"},
  };
  for (const auto& [flag, line, expected] : cases) {
    // PATH is exported so that the script's own calls find kbpush as well. An empty flag only
    // leaves a second space. complete -C prints the completions for the quoted line, with no
    // terminal needed.
    std::string script =
        fmt::format("set -gx PATH {} $PATH\nkbpush completion fish {} | source\ncomplete -C {}\n",
                    builtProgramDir(), flag, shellQuote(line));
    RunResult result = runBinary(fish, {"--no-config", "-c", script});
    EXPECT_EQ(result.out, expected) << flag << " " << line << "\n" << result.err;
  }
}

// The options make each shell parse the file without running it, so this checks the syntax only.
// Each script is generated with and without descriptions, six checks in all.
TEST(CompletionScripts, ParseInTheirShells) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::vector<std::string>>> checks = {
      {"zsh", {"-n"}},
      {"fish", {"--no-execute"}},
      {"bash", {"-n"}},
  };
  for (const auto& [shell, checkArgs] : checks) {
    const std::string program = findProgram(shell);
    ASSERT_FALSE(program.empty()) << shell;
    for (std::string descriptions : {"", "--no-descriptions"}) {
      std::vector<std::string> args = {"completion", shell};
      // An empty string pushed here would reach the program as an argument of its own.
      if (!descriptions.empty()) {
        args.push_back(descriptions);
      }
      RunResult generated = runBinary(KBPUSH_BINARY, args);
      // Stops here on failure, since an empty script would parse without error.
      ASSERT_EQ(generated.exitCode, 0) << generated.err;
      auto file = dir.path() / (shell + descriptions + ".sh");
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before the shell reads it.
      std::ofstream(file) << generated.out;
      std::vector<std::string> check = checkArgs;
      check.push_back(file.string());
      RunResult parsed = runBinary(program, check);
      EXPECT_EQ(parsed.exitCode, 0) << shell << descriptions << "\n" << parsed.err;
      // A shell may warn and still exit with 0, so its stderr must be empty too.
      EXPECT_EQ(parsed.err, "") << shell << descriptions;
    }
  }
}

}  // namespace
}  // namespace kbpush::e2e
