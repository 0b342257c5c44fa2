// Whole invocations of kbpush's command line: what reaches stdout and stderr,
// the exit status, and the flag values the root command's work receives.
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/entry.h"
#include "kbpush/build_info.h"

namespace kbpush::cli {
namespace {

using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;

const std::string kRootLong =
    "A command-line tool to traverse GitLab, GitHub, or local Git repositories and upload all "
    "files to a Velmora Knowledge Bucket. Supports single repositories or multiple repositories "
    "specified as comma-separated paths.";

// Compared byte for byte, column padding included. The text starts right after the opening
// parenthesis and ends with a newline, and failedWithUsage relies on that last newline.
const std::string kRootUsage =
    R"(Usage:
  kbpush [flags]
  kbpush [command]

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  help        Help about any command
  version     Print the version number

Flags:
      --branch string              Branch/ref to upload (optional, defaults to repository's default branch; local defaults to HEAD)
      --clean                      Delete existing documents before upload (default: false)
      --github-token string        GitHub API token (required for GitHub, or set GITHUB_TOKEN env var)
      --github-url string          GitHub base URL (optional, defaults to github.com, use for GitHub Enterprise)
      --gitlab-token string        GitLab API token (required for GitLab, or set GITLAB_TOKEN env var)
      --gitlab-url string          GitLab base URL (optional, defaults to gitlab.com)
  -h, --help                       help for kbpush
      --knowledge-api-url string   Velmora Knowledge API base URL (or set KNOWLEDGE_API_URL env var; defaults to account docServerUrl)
      --platform string            Platform to use (gitlab, github, or local) (required)
      --repository-path string     Repository path(s) - single path (e.g., 'group/project' for GitLab, 'owner/repo' for GitHub, or local path for local) or comma-separated list for multiple repositories (required)
      --source-base-uri string     Source base URI for local repository file links (optional, defaults to remote.origin.url for local repositories, or set SOURCE_BASE_URI env var)
      --velmora-token string       Velmora API token (required, or set VELMORA_TOKEN env var)

Use "kbpush [command] --help" for more information about a command.
)";

// Strings at namespace scope are built in the order they are defined, so this one has to stay
// below the two it joins.
const std::string kRootHelp = kRootLong + "\n\n" + kRootUsage;

// Kept apart from the full help because a bad flag on version prints the usage without the
// description line.
const std::string kVersionUsage =
    "Usage:\n  kbpush version [flags]\n\nFlags:\n  -h, --help   help for version\n";
const std::string kVersionHelp = "Print the version number of kbpush\n\n" + kVersionUsage;

const std::string kHelpHelp =
    "Help provides help for any command in the application.\n"
    "Simply type kbpush help [path to command] for full details.\n\n"
    "Usage:\n  kbpush help [command] [flags]\n\nFlags:\n  -h, --help   help for help\n";

// Expected on stdout with status 0 both for a bare completion command and for a shell it does not
// know, such as tcsh.
const std::string kCompletionHelp =
    R"(Generate the autocompletion script for kbpush for the specified shell.
See each sub-command's help for details on how to use the generated script.

Usage:
  kbpush completion [command]

Available Commands:
  bash        Generate the autocompletion script for bash
  fish        Generate the autocompletion script for fish
  powershell  Generate the autocompletion script for powershell
  zsh         Generate the autocompletion script for zsh

Flags:
  -h, --help   help for completion

Use "kbpush completion [command] --help" for more information about a command.
)";

using Env = std::map<std::string, std::string>;

// An empty ran means the command line ended before the root command's work, for example in help,
// another command or a parse error. It is set even when the work then fails.
struct Invocation {
  int exitCode = 0;
  std::string out;
  std::string err;
  std::optional<RootFlags> ran;  // what the root command's work received
};

// The root command's work stands in for the real run handler: its first
// check is the only behaviour the command line can see.
Invocation invoke(const std::vector<std::string>& args, const Env& env = {}) {
  Invocation result;
  std::ostringstream out;
  std::ostringstream err;
  // Only a name missing from the map gives nullopt. A variable set to "" comes back as an empty
  // string, so ignoring it is left to the code under test, which EmptyVariableIgnored checks. The
  // name is copied into a std::string because this map cannot be searched with a string_view.
  EnvLookup lookup = [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  RootRun run = [&result](const RootFlags& flags) -> base::Status {
    // Recorded before the token check, so a failing run still shows its flags. NoArguments expects
    // exactly this, and most flag cases depend on it because they give no velmora token.
    result.ran = flags;
    if (flags.velmoraToken.empty()) {
      return base::fail("velmora-token is required");
    }
    return {};
  };
  result.exitCode = runCommandLine(args, lookup, out, err, run);
  result.out = out.str();
  result.err = err.str();
  return result;
}

// The three pieces of a failed command: the layer's line, the usage text and
// an empty line, then the entry point's line.
std::string failedWithUsage(const std::string& message, const std::string& usage) {
  // The usage text already ends in a newline, so the one added after it makes the empty line. For
  // -v the result is the error line, the usage, an empty line and the same error line again.
  return "Error: " + message + "\n" + usage + "\n" + "Error: " + message + "\n";
}

// An unknown command gets a one-line hint in place of the usage text. When the message ends in a
// newline of its own, as the ones with suggestions do, an empty line follows it in both places.
std::string unknownCommand(const std::string& message) {
  return "Error: " + message + "\nRun 'kbpush --help' for usage.\nError: " + message + "\n";
}

// The out field is a matcher because the long shell scripts are checked by their first line only,
// while err must always match in full. The name becomes part of the test's name, so it must be
// unique and made of letters and digits.
struct OutputCase {
  std::string name;
  std::vector<std::string> args;
  int exitCode;
  Matcher<const std::string&> out;
  std::string err;
  bool runs;
};

// googletest finds this through the type's namespace, so it has to stay beside OutputCase. A
// failure then shows the argument list instead of raw bytes.
void PrintTo(const OutputCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.args);
}

class CommandLineOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(CommandLineOutput, WritesExactly) {
  const OutputCase& c = GetParam();
  // No environment is passed, so variables set on the machine running the tests have no influence
  // on these cases.
  Invocation result = invoke(c.args);
  EXPECT_EQ(result.exitCode, c.exitCode);
  EXPECT_THAT(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  // Tells a failure inside the work from one during parsing, since both end with status 1.
  EXPECT_EQ(result.ran.has_value(), c.runs);
}

// Taken from the build constant, so a change of version needs no edit here.
const std::string kVersionLine = fmt::format("kbpush version {}\n", build::kVersion);
const std::string kVersoin =
    "unknown command \"versoin\" for \"kbpush\"\n\nDid you mean this?\n\tversion\n";

// Some rows are easy to misread. In "--clean false" the switch takes no separate value, so "false"
// is a stray word and is reported as an unknown command. In "-h version" the help shown is that of
// version, not of the root. An unknown help topic writes to stderr and still ends with status 0.
// "-h=foo" is reported under the long name, --help. After __complete, flags are plain words to be
// completed, so "--platform l" gives "local".
INSTANTIATE_TEST_SUITE_P(
    Invocations, CommandLineOutput,
    ::testing::Values(
        OutputCase{"NoArguments",
                   {},
                   1,
                   Eq(""),
                   failedWithUsage("velmora-token is required", kRootUsage),
                   true},
        OutputCase{"RootHelp", {"--help"}, 0, Eq(kRootHelp), "", false},
        OutputCase{
            "HelpWinsOverOtherFlags", {"--platform", "x", "-h"}, 0, Eq(kRootHelp), "", false},
        OutputCase{"ShortHelpBeforeCommand", {"-h", "version"}, 0, Eq(kVersionHelp), "", false},
        OutputCase{"VersionIgnoresWords", {"version", "a", "b"}, 0, Eq(kVersionLine), "", false},
        OutputCase{"VersionAfterDashDash",
                   {"version", "--", "--platform"},
                   0,
                   Eq(kVersionLine),
                   "",
                   false},
        OutputCase{"HelpAlone", {"help"}, 0, Eq(kRootHelp), "", false},
        OutputCase{"HelpOnVersion", {"help", "version"}, 0, Eq(kVersionHelp), "", false},
        OutputCase{"HelpOnHelp", {"help", "help"}, 0, Eq(kHelpHelp), "", false},
        OutputCase{"HelpOnUnknownTopic",
                   {"help", "nope"},
                   0,
                   Eq(""),
                   "Unknown help topic [`nope`]\n" + kRootUsage,
                   false},
        OutputCase{"HelpOnTwoUnknownWords",
                   {"help", "nope", "x`y"},
                   0,
                   Eq(""),
                   "Unknown help topic [`nope` \"x`y\"]\n" + kRootUsage,
                   false},
        OutputCase{"Mistyped", {"versoin"}, 1, Eq(""), unknownCommand(kVersoin), false},
        OutputCase{"PrefixSuggestion",
                   {"comp"},
                   1,
                   Eq(""),
                   unknownCommand("unknown command \"comp\" for \"kbpush\"\n\nDid you mean "
                                  "this?\n\tcompletion\n"),
                   false},
        OutputCase{"StrayWordBeforeFlags",
                   {"stray", "--platform", "local"},
                   1,
                   Eq(""),
                   unknownCommand("unknown command \"stray\" for \"kbpush\""),
                   false},
        OutputCase{"SwitchTakesNoValue",
                   {"--clean", "false"},
                   1,
                   Eq(""),
                   unknownCommand("unknown command \"false\" for \"kbpush\""),
                   false},
        OutputCase{"HiddenCommandNeverSuggested",
                   {"__complet"},
                   1,
                   Eq(""),
                   unknownCommand("unknown command \"__complet\" for \"kbpush\""),
                   false},
        OutputCase{"UnknownShorthand",
                   {"-v"},
                   1,
                   Eq(""),
                   failedWithUsage("unknown shorthand flag: 'v' in -v", kRootUsage),
                   false},
        OutputCase{"SingleDashLongName",
                   {"-platform"},
                   1,
                   Eq(""),
                   failedWithUsage("unknown shorthand flag: 'p' in -platform", kRootUsage),
                   false},
        OutputCase{"NoVersionFlag",
                   {"--version"},
                   1,
                   Eq(""),
                   failedWithUsage("unknown flag: --version", kRootUsage),
                   false},
        OutputCase{
            "BadSwitchValue",
            {"--clean=maybe"},
            1,
            Eq(""),
            failedWithUsage("invalid argument \"maybe\" for \"--clean\" flag: invalid syntax",
                            kRootUsage),
            false},
        OutputCase{"BadHelpShorthandValue",
                   {"-h=foo"},
                   1,
                   Eq(""),
                   failedWithUsage("invalid argument \"foo\" for \"--help\" flag: invalid syntax",
                                   kRootUsage),
                   false},
        OutputCase{"TextFlagLast",
                   {"--platform"},
                   1,
                   Eq(""),
                   failedWithUsage("flag needs an argument: --platform", kRootUsage),
                   false},
        OutputCase{"ThreeDashes",
                   {"---platform"},
                   1,
                   Eq(""),
                   failedWithUsage("bad flag syntax: ---platform", kRootUsage),
                   false},
        OutputCase{"DashesAndEquals",
                   {"--=local"},
                   1,
                   Eq(""),
                   failedWithUsage("bad flag syntax: --=local", kRootUsage),
                   false},
        OutputCase{"RootFlagOnVersion",
                   {"version", "--platform"},
                   1,
                   Eq(""),
                   failedWithUsage("unknown flag: --platform", kVersionUsage),
                   false},
        OutputCase{"CompletionAlone", {"completion"}, 0, Eq(kCompletionHelp), "", false},
        OutputCase{
            "CompletionUnknownShell", {"completion", "tcsh"}, 0, Eq(kCompletionHelp), "", false},
        OutputCase{"BashScript",
                   {"completion", "bash"},
                   0,
                   StartsWith("# bash completion for kbpush\n"),
                   "",
                   false},
        OutputCase{"ZshScriptWithoutDescriptions",
                   {"completion", "zsh", "--no-descriptions"},
                   0,
                   StartsWith("#compdef kbpush\n"),
                   "",
                   false},
        OutputCase{"CompletionCallback",
                   {"__complete", "ver"},
                   0,
                   Eq("version\tPrint the version number\n"),
                   "",
                   false},
        OutputCase{"CallbackTakesFlagsAsWords",
                   {"__complete", "--platform", "l"},
                   0,
                   Eq("local\n"),
                   "",
                   false}),
    [](const auto& info) { return info.param.name; });

TEST(CommandLine, ShellSubcommandHelpListsItsSwitch) {
  Invocation result = invoke({"completion", "fish", "--help"});
  EXPECT_EQ(result.exitCode, 0);
  // Only this part is compared, which leaves the description above it free to change. The padding
  // follows the longest flag, here --no-descriptions.
  EXPECT_THAT(result.out, HasSubstr("Usage:\n  kbpush completion fish [flags]\n\nFlags:\n"
                                    "  -h, --help              help for fish\n"
                                    "      --no-descriptions   disable completion descriptions\n"));
}

// Gives RootFlags a comparison by way of a tuple of references, so the flags must outlive the
// result. A field added to the struct goes unchecked until it is listed here as well.
auto fieldsOf(const RootFlags& f) {
  return std::tie(f.platform, f.gitlabToken, f.githubToken, f.velmoraToken, f.knowledgeAPIURL,
                  f.repositoryPath, f.gitlabURL, f.githubURL, f.sourceBaseURI, f.branch, f.clean);
}

// Here expected holds the complete set of flags, not just the interesting ones, so a value landing
// in the wrong field fails the case too.
struct FlagsCase {
  std::string name;
  std::vector<std::string> args;
  Env env;
  RootFlags expected;
};

void PrintTo(const FlagsCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.args);
}

// Starts from default flags and lets the case change what it needs, so fields it does not mention
// are expected to keep their defaults. The parameter is a plain function pointer, which means the
// lambdas passed in cannot capture anything.
RootFlags with(void (*set)(RootFlags&)) {
  RootFlags flags;
  set(flags);
  return flags;
}

class RootFlagValues : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(RootFlagValues, ReachTheRun) {
  const FlagsCase& c = GetParam();
  Invocation result = invoke(c.args, c.env);
  // Has to be an ASSERT, because the next line dereferences the optional. The exit status is not
  // compared: without a velmora token the work returns an error after the flags were recorded.
  ASSERT_TRUE(result.ran.has_value()) << result.err;
  EXPECT_EQ(fieldsOf(*result.ran), fieldsOf(c.expected));
  EXPECT_EQ(result.out, "");
}

// The two variables with the value "ignored" must not reach any flag. The GitHub address is read
// from GITHUB_BASE_URL, and the GitLab address has no variable at all under GITLAB_URL.
const Env kAllVariables = {
    {"GITLAB_TOKEN", "gl"},        {"GITHUB_TOKEN", "gh"},     {"VELMORA_TOKEN", "vt"},
    {"KNOWLEDGE_API_URL", "kapi"}, {"GITHUB_BASE_URL", "ghu"}, {"SOURCE_BASE_URI", "sbu"},
    {"GITLAB_URL", "ignored"},     {"PLATFORM", "ignored"},
};

// The order of strength is command line, then environment, then default. "--github-token=" counts
// as given although it is empty, so the variable's "env" must not come back. With a repeated flag
// the last one counts: "--clean" followed by "--clean=False" leaves the switch off, and the
// capital letter is accepted. After "--" nothing is read as a flag or a command, so the "--clean"
// there has no effect.
INSTANTIATE_TEST_SUITE_P(
    Values, RootFlagValues,
    ::testing::Values(FlagsCase{"EveryVariableToItsFlag", {}, kAllVariables, with([](RootFlags& f) {
                                  // Neither platform nor gitlabURL is set here, which is how the
                                  // "ignored" values are caught.
                                  f.gitlabToken = "gl";
                                  f.githubToken = "gh";
                                  f.velmoraToken = "vt";
                                  f.knowledgeAPIURL = "kapi";
                                  f.githubURL = "ghu";
                                  f.sourceBaseURI = "sbu";
                                })},
                      FlagsCase{"CommandLineBeatsEnvironment",
                                {"--github-token", "cli"},
                                {{"GITHUB_TOKEN", "env"}},
                                with([](RootFlags& f) { f.githubToken = "cli"; })},
                      FlagsCase{"EmptyVariableIgnored", {}, {{"GITHUB_TOKEN", ""}}, RootFlags{}},
                      FlagsCase{"EmptyValueWithEqualsEmptiesFlag",
                                {"--github-token="},
                                {{"GITHUB_TOKEN", "env"}},
                                RootFlags{}},
                      FlagsCase{"EveryFlagBothForms",
                                {"--platform", "local", "--gitlab-token=a", "--github-token", "b",
                                 "--velmora-token=c", "--knowledge-api-url", "d",
                                 "--repository-path=e", "--gitlab-url", "f", "--github-url=g",
                                 "--source-base-uri", "h", "--branch=i", "--clean"},
                                {},
                                with([](RootFlags& f) {
                                  // Each flag gets a different value, so two fields swapped by
                                  // mistake would show. The arguments switch between "--flag
                                  // value" and "--flag=value" to cover both ways of writing them.
                                  f.platform = "local";
                                  f.gitlabToken = "a";
                                  f.githubToken = "b";
                                  f.velmoraToken = "c";
                                  f.knowledgeAPIURL = "d";
                                  f.repositoryPath = "e";
                                  f.gitlabURL = "f";
                                  f.githubURL = "g";
                                  f.sourceBaseURI = "h";
                                  f.branch = "i";
                                  f.clean = true;
                                })},
                      FlagsCase{
                          "LastOneWins",
                          {"--platform", "gitlab", "--clean", "--platform=github", "--clean=False"},
                          {},
                          with([](RootFlags& f) { f.platform = "github"; })},
                      FlagsCase{"TextFlagTakesAnyNextWord",
                                {"--branch", "--clean", "--platform", "version"},
                                {},
                                with([](RootFlags& f) {
                                  // A text flag takes the next word whatever it looks like. So
                                  // "--clean" becomes the branch and the switch stays off, and
                                  // "version" becomes the platform instead of starting the version
                                  // command.
                                  f.platform = "version";
                                  f.branch = "--clean";
                                })},
                      FlagsCase{"WordsAfterDashDashIgnored",
                                {"--platform", "local", "--", "stray", "--clean", "version"},
                                {},
                                with([](RootFlags& f) { f.platform = "local"; })},
                      FlagsCase{"LoneDashIgnored", {"-", "--clean=1"}, {}, with([](RootFlags& f) {
                                  // The dash does not end the parsing as "--" would: the switch
                                  // after it still takes effect.
                                  f.clean = true;
                                })}),
    [](const auto& info) { return info.param.name; });

TEST(CommandLine, SuccessfulRunWritesNothing) {
  Invocation result = invoke({"--velmora-token", "t"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST(CommandLine, HelpNeverShowsEnvironmentValues) {
  // Every variable is set, yet the text must equal the help printed with an empty environment.
  // Values from the environment may therefore not appear as flag defaults, which would put tokens
  // on the screen.
  Invocation result = invoke({"--help"}, kAllVariables);
  EXPECT_EQ(result.out, kRootHelp);
}

// Arbitrary argument lists never crash, never end in another status, and
// never leave half a line on either stream.
TEST(CommandLine, SurvivesArbitraryArguments) {
  // Mixes valid flags and commands with near misses: bare dashes, empty words, bytes that are not
  // valid UTF-8, a word of 5000 characters and a cluster of 300 short flags.
  const std::vector<std::string> pool = {"--platform",
                                         "--platform=local",
                                         "--clean",
                                         "--clean=maybe",
                                         "--clean=T",
                                         "-h",
                                         "--help",
                                         "-hv",
                                         "--",
                                         "-",
                                         "",
                                         "=",
                                         "--=",
                                         "---",
                                         "-=",
                                         "version",
                                         "help",
                                         "completion",
                                         "bash",
                                         "zsh",
                                         "fish",
                                         "powershell",
                                         "--no-descriptions",
                                         "__complete",
                                         "--velmora-token",
                                         "tok",
                                         "é",
                                         "日本語",
                                         "\xff\xfe",
                                         "-é",
                                         "--é",
                                         std::string(5000, 'x'),
                                         "-" + std::string(300, 'h'),
                                         "\t\n",
                                         "--branch",
                                         "-platform",
                                         "versoin",
                                         "nope"};
  // A fixed seed makes a failing round repeatable. The engine's numbers are set by the standard
  // but the distributions are not, so another standard library may build other lists.
  std::mt19937 random(20240501);
  // Both ends are included. It sets the number of arguments as well as the length of a raw word,
  // so empty lists and empty words occur too.
  std::uniform_int_distribution<std::size_t> length(0, 7);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  // Drawn as int because the standard does not allow character types here. The cast below then
  // reaches all 256 byte values.
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> args(length(random));
    for (auto& arg : args) {
      // 16 of 256 values, so about one word in sixteen.
      if (byte(random) < 16) {  // now and then a word of raw bytes
        // The length is drawn once, when the loop starts, and not again on each pass.
        for (std::size_t k = length(random); k > 0; --k) {
          arg.push_back(static_cast<char>(byte(random)));
        }
      } else {
        arg = pool[pick(random)];
      }
    }
    Invocation result = invoke(args);
    // Goes into each failure message below, so the offending list can be read from the log and
    // turned into a case of its own.
    std::string shown = ::testing::PrintToString(args);
    ASSERT_TRUE(result.exitCode == 0 || result.exitCode == 1) << shown;
    ASSERT_TRUE(result.out.empty() || result.out.back() == '\n') << shown;
    ASSERT_TRUE(result.err.empty() || result.err.back() == '\n') << shown;
    // Status 1 and an error text must come together, apart from unknown help topics, which write
    // to stderr with status 0. For "help nope" both sides are false, and for "-v" both are true.
    ASSERT_EQ(result.exitCode == 1, !result.err.empty() && !result.err.starts_with("Unknown help"))
        << shown;
  }
}

}  // namespace
}  // namespace kbpush::cli
