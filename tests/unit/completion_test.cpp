// The candidates the completion scripts are given for a partial command line,
// and the scripts' own filling-in.
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/completion.h"
#include "cli/root_command.h"

namespace kbpush::cli {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A request for directories shows as "<dirs after PREFIX>".
std::vector<std::string> valuesFor(const std::vector<std::string>& words) {
  // Each call builds its own command tree, so nothing parsed for one command line can affect the
  // next.
  auto root = buildRootCommand([](const RootFlags&) { return base::Status(); });
  std::vector<std::string> values;
  for (const auto& candidate : completionCandidates(*root, words)) {
    // Folding the kind into the text lets one list of strings check both sorts of candidate. For
    // directories, the value is the part of the word that stays in front of the path.
    values.push_back(candidate.kind == CandidateKind::kDirectories
                         ? "<dirs after " + candidate.value + ">"
                         : candidate.value);
  }
  return values;
}

struct CandidateCase {
  std::vector<std::string> words;  // the last one is being completed
  std::vector<std::string> values;
};

TEST(CompletionCandidates, FollowTheCommandLine) {
  // The hidden __complete command is not among these, and the "__comp" row checks that typing its
  // start does not reveal it.
  const std::vector<std::string> kCommands = {"completion", "help", "version"};
  const std::vector<std::string> kShells = {"bash", "fish", "powershell", "zsh"};
  // A text flag takes the word after it, even one that looks like a flag: in "--platform
  // --repository-path" the second word is the platform, so the empty word is completed as a
  // command. For a list of paths, everything up to the last comma is kept and the unfinished path
  // dropped: "a,b,~/src/pro" leaves "a,b,". When the value is joined by an equals sign, the
  // candidates repeat the flag. Platforms are expected in an order that is not alphabetical.
  const std::vector<CandidateCase> cases = {
      {{}, kCommands},
      {{""}, kCommands},
      {{"ver"}, {"version"}},
      {{"__comp"}, {}},
      {{"--pl"}, {"--platform"}},
      {{"--g"}, {"--github-token", "--github-url", "--gitlab-token", "--gitlab-url"}},
      {{"-"},
       {"--branch", "--clean", "--github-token", "--github-url", "--gitlab-token", "--gitlab-url",
        "--help", "--knowledge-api-url", "--platform", "--repository-path", "--source-base-uri",
        "--velmora-token", "-h"}},
      {{"--platform", ""}, {"gitlab", "github", "local"}},
      {{"--platform", "l"}, {"local"}},
      {{"--platform=gi"}, {"--platform=gitlab", "--platform=github"}},
      {{"--branch", ""}, {}},
      {{"--repository-path", ""}, {"<dirs after >"}},
      {{"--repository-path", "~/src/pro"}, {"<dirs after >"}},
      {{"--repository-path", "a,b,~/src/pro"}, {"<dirs after a,b,>"}},
      {{"--repository-path=~/s"}, {"<dirs after --repository-path=>"}},
      {{"--repository-path=a,~/s"}, {"<dirs after --repository-path=a,>"}},
      {{"--platform", "--repository-path", ""}, kCommands},
      {{"--repository-path", "x", ""}, kCommands},
      {{"version", "--repository-path", ""}, {}},
      {{"--platform", "version", ""}, kCommands},
      {{"--clean", "v"}, {"version"}},
      {{"completion", ""}, kShells},
      {{"completion", "bash", "--no"}, {"--no-descriptions"}},
      {{"completion", "bash", ""}, {}},
      {{"help", "co"}, {"completion"}},
      {{"help", "completion", "z"}, {"zsh"}},
      {{"help", "nope", ""}, {}},
      {{"version", ""}, {}},
      {{"version", "--platform", ""}, {}},
      {{"--", ""}, {}},
      {{"stray", ""}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(valuesFor(c.words), ElementsAreArray(c.values))
        << ::testing::PrintToString(c.words);
  }
}

TEST(CompletionCandidates, FormattedOneALine) {
  // One of each shape: with a description, without one, and a request for directories. The second
  // must come out without a trailing tab.
  std::vector<Candidate> candidates = {
      {"version", "Print the version number"},
      {"local", ""},
      {.value = "--repository-path=a,", .description = {}, .kind = CandidateKind::kDirectories},
  };
  EXPECT_EQ(formatCandidates(candidates),
            "version\tPrint the version number\nlocal\n:directories\t--repository-path=a,\n");
}

TEST(CompletionScript, EveryPlaceholderFilledIn) {
  // Matches capital letters between two at signs, the form of a placeholder that was not replaced.
  const std::regex placeholder("@[A-Z]+@");
  for (Shell shell : {Shell::kBash, Shell::kZsh, Shell::kFish, Shell::kPowerShell}) {
    for (Descriptions d : {Descriptions::kShow, Descriptions::kHide}) {
      // The name differs from the real program's, so a script with a fixed name in it would fail
      // below.
      std::string script = completionScript(shell, "my-tool", d);
      EXPECT_FALSE(std::regex_search(script, placeholder)) << script;
      // The spaces on both sides require the whole word, so a longer name that begins the same way
      // would not pass.
      EXPECT_THAT(script, HasSubstr(" __complete "));
      EXPECT_THAT(script, HasSubstr("my-tool"));
    }
  }
}

}  // namespace
}  // namespace kbpush::cli
