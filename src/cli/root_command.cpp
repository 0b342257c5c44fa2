/*
 * Builds the command tree and translates between its flags, which are known by name, and the
 * RootFlags struct the run works with. buildRootCommand declares the flags, attaches the caller's
 * run and then adds the sub-commands; when the root command executes, its handler reads the flags
 * back through rootFlagValues. The help, completion and callback handlers keep a reference to the
 * root and walk or print the tree as it stands when they run, so the root has to outlive them.
 */
#include "cli/root_command.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/quoting.h"
#include "cli/completion.h"
#include "kbpush/build_info.h"

namespace kbpush::cli {
namespace {

// Each flag name here must match a text flag declared in addRootFlags. runCommandLine discards the
// result of setting it, so a misspelt name would go unnoticed. The values are copied before the
// command line is executed.
constexpr std::array kEnvironmentFlags = {
    EnvironmentFlag{"GITLAB_TOKEN", "gitlab-token"},
    EnvironmentFlag{"GITHUB_TOKEN", "github-token"},
    EnvironmentFlag{"VELMORA_TOKEN", "velmora-token"},
    EnvironmentFlag{"KNOWLEDGE_API_URL", "knowledge-api-url"},
    EnvironmentFlag{"GITHUB_BASE_URL", "github-url"},
    EnvironmentFlag{"SOURCE_BASE_URI", "source-base-uri"},
};

// The names are plain strings repeated in rootFlagValues and, for some, in kEnvironmentFlags;
// renaming a flag means changing them together, as the compiler cannot spot a mismatch.
void addRootFlags(FlagSet& flags) {
  // The same three platform names are matched in CreateUploader and spelt out in runHandler's
  // error, so a new platform has to be added there too.
  flags.addText("platform", "Platform to use (gitlab, github, or local) (required)").choices = {
      "gitlab", "github", "local"};
  flags.addText("gitlab-token",
                "GitLab API token (required for GitLab, or set GITLAB_TOKEN env var)");
  flags.addText("github-token",
                "GitHub API token (required for GitHub, or set GITHUB_TOKEN env var)");
  flags.addText("velmora-token", "Velmora API token (required, or set VELMORA_TOKEN env var)");
  flags.addText("knowledge-api-url",
                "Velmora Knowledge API base URL (or set KNOWLEDGE_API_URL env var; defaults to "
                "account docServerUrl)");
  flags.addText("repository-path",
                "Repository path(s) - single path (e.g., 'group/project' for GitLab, 'owner/repo' "
                "for GitHub, or local path for local) or comma-separated list for multiple "
                "repositories (required)");
  flags.addText("gitlab-url", "GitLab base URL (optional, defaults to gitlab.com)");
  flags.addText("github-url",
                "GitHub base URL (optional, defaults to github.com, use for GitHub Enterprise)");
  flags.addText("source-base-uri",
                "Source base URI for local repository file links (optional, defaults to "
                "remote.origin.url for local repositories, or set SOURCE_BASE_URI env var)");
  flags.addText("branch",
                "Branch/ref to upload (optional, defaults to repository's default branch; local "
                "defaults to HEAD)");
  flags.addSwitch("clean", "Delete existing documents before upload (default: false)");
}

std::unique_ptr<Command> versionCommand() {
  auto version = std::make_unique<Command>("version", "Print the version number",
                                           "Print the version number of kbpush");
  version->setRun([](Command&, const std::vector<std::string>&, const Streams& io) {
    writeAll(io.out, fmt::format("kbpush version {}\n", build::kVersion));
    return base::Status();
  });
  return version;
}

// The handler holds a reference to the root, which owns this command once it is added. Keeping
// that reference is sound because the root lives on the heap and only the pointer to it moves when
// buildRootCommand returns.
std::unique_ptr<Command> helpCommand(Command& root) {
  auto help = std::make_unique<Command>(
      "help [command]", "Help about any command",
      fmt::format("Help provides help for any command in the application.\n"
                  "Simply type {} help [path to command] for full details.",
                  root.name()));
  help->setRun([&root](Command&, const std::vector<std::string>& words, const Streams& io) {
    auto topic = selectCommand(root, words);
    if (!topic) {
      // An unknown topic is not a failed command: the user asked for help
      // and gets the overview.
      std::vector<std::string> quoted;
      for (const auto& word : words) {
        quoted.push_back(base::backquote(word));
      }
      // The note and the usage go to the error stream, but the returned status is a success, so
      // the process still exits with 0.
      writeAll(io.err, fmt::format("Unknown help topic {}\n{}", base::formatList(quoted),
                                   root.usageText()));
      return base::Status();
    }
    writeAll(io.out, topic->command->helpText());
    return base::Status();
  });
  return help;
}

struct ShellInfo {
  Shell shell;
  std::string_view name;
  std::string_view howToLoad;
};

// howToLoad is itself a format string with one placeholder, filled in before the result is placed
// in the outer text: "source <({} completion bash)" becomes "source <(kbpush completion bash)". It
// is not a compile-time constant here, hence fmt::runtime, and a malformed entry would throw when
// formatted. As this runs while the tree is built, such an entry would break every invocation, not
// just the completion help.
std::string shellLongText(const ShellInfo& info, std::string_view program) {
  return fmt::format(
      "Generate the autocompletion script for the {0} shell.\n\n"
      "The script completes {1}'s commands, flags and --platform values by asking the\n"
      "program itself for them.\n\n"
      "To load completions in the current shell session:\n\n"
      "\t{2}\n\n"
      "To load them for every new session, add that line to the shell's start-up file.",
      info.name, program, fmt::format(fmt::runtime(info.howToLoad), program));
}

std::unique_ptr<Command> completionCommand(Command& root) {
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      fmt::format("Generate the autocompletion script for {} for the specified shell.\n"
                  "See each sub-command's help for details on how to use the generated script.",
                  root.name()));
  static constexpr std::array kShells = {
      ShellInfo{Shell::kBash, "bash", "source <({} completion bash)"},
      ShellInfo{Shell::kZsh, "zsh", "source <({} completion zsh)"},
      ShellInfo{Shell::kFish, "fish", "{} completion fish | source"},
      ShellInfo{Shell::kPowerShell, "powershell",
                "{} completion powershell | Out-String | Invoke-Expression"},
  };
  for (const ShellInfo& info : kShells) {
    auto command = std::make_unique<Command>(
        std::string(info.name), fmt::format("Generate the autocompletion script for {}", info.name),
        shellLongText(info, root.name()));
    command->flags().addSwitch("no-descriptions", "disable completion descriptions");
    // Captured by value below, because this local ends with the loop iteration while the handler
    // runs after the tree is complete.
    Shell shell = info.shell;
    command->setRun([&root, shell](Command& self, const std::vector<std::string>& words,
                                   const Streams& io) -> base::Status {
      // A leftover word is refused rather than ignored: `kbpush completion bash extra` reports
      // "extra" as an unknown command and writes no script, so a shell sourcing the output gets
      // nothing to load.
      if (!words.empty()) {
        return base::failf("unknown command {} for {}", base::quote(words.front()),
                           base::quote(self.path()));
      }
      auto descriptions =
          self.flags().isOn("no-descriptions") ? Descriptions::kHide : Descriptions::kShow;
      writeAll(io.out, completionScript(shell, root.name(), descriptions));
      return {};
    });
    completion->add(std::move(command));
  }
  return completion;
}

// The generated scripts call this on completion requests, so its standard output is read by a
// shell and must hold nothing but candidate lines.
std::unique_ptr<Command> completeCallbackCommand(Command& root) {
  auto complete =
      std::make_unique<Command>(std::string(kCompleteCommandName) + " [word...]",
                                "List the completions of the last word of a partial command line");
  complete->setHidden(true);
  // The words are a partial command line of their own and may hold flags such as "--platform";
  // they must arrive as words instead of being parsed as flags of this command.
  complete->setRawArguments(true);
  complete->setRun([&root](Command&, const std::vector<std::string>& words, const Streams& io) {
    auto candidates = completionCandidates(root, words);
    // Having nothing to offer is a normal answer: no output and a successful status.
    if (!candidates.empty()) {
      writeAll(io.out, formatCandidates(candidates));
    }
    return base::Status();
  });
  return complete;
}

}  // namespace

std::span<const EnvironmentFlag> environmentFlags() {
  return kEnvironmentFlags;
}

// Designated initialisers must follow the declaration order of RootFlags, so a new field goes in
// the same position in both places. The values are copies, independent of the flag set afterwards.
RootFlags rootFlagValues(const FlagSet& flags) {
  return RootFlags{
      .platform = flags.text("platform"),
      .gitlabToken = flags.text("gitlab-token"),
      .githubToken = flags.text("github-token"),
      .velmoraToken = flags.text("velmora-token"),
      .knowledgeAPIURL = flags.text("knowledge-api-url"),
      .repositoryPath = flags.text("repository-path"),
      .gitlabURL = flags.text("gitlab-url"),
      .githubURL = flags.text("github-url"),
      .sourceBaseURI = flags.text("source-base-uri"),
      .branch = flags.text("branch"),
      .clean = flags.isOn("clean"),
  };
}

std::unique_ptr<Command> buildRootCommand(RootRun run) {
  auto root = std::make_unique<Command>(
      "kbpush", "Upload GitLab/GitHub/local repository files to Velmora Knowledge Bucket",
      "A command-line tool to traverse GitLab, GitHub, or local Git repositories and upload all "
      "files to a Velmora Knowledge Bucket. Supports single repositories or multiple repositories "
      "specified as comma-separated paths.");
  // The flags belong to the root alone; the run handler below reads them from the command it is
  // given, not from a captured reference.
  addRootFlags(root->flags());
  // The words left over (after "--", or a lone "-") mean nothing to the run.
  root->setRun(
      [run = std::move(run)](Command& self, const std::vector<std::string>&, const Streams&) {
        return run(rootFlagValues(self.flags()));
      });
  root->add(versionCommand());
  // These three builders take the root itself, for its name and for their handlers' later use, so
  // it has to exist before they are called.
  root->add(helpCommand(*root));
  root->add(completionCommand(*root));
  root->add(completeCallbackCommand(*root));
  return root;
}

}  // namespace kbpush::cli
