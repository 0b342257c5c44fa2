/*
 * Builds and runs git commands against one repository with a controlled environment. collect() and
 * start() first check that gitProgram() found a git, then pass commandLine() and environment() to
 * the process layer; run() sits on collect() and turns an unsuccessful exit into an error. The
 * program path and the list of variables to remove are function-local statics, worked out on first
 * use and shared by every Git object, so a change to PATH after that has no effect.
 */
#include "sources/local/git.h"

#include <algorithm>

#include "base/strings.h"

namespace kbpush::sources {

namespace {

// What "git rev-parse --local-env-vars" has printed from git 2.x on; the
// answer of the git in use is added to it.
constexpr std::string_view kKnownLocalEnvironment[] = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
};

std::string joinArgs(const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& arg : args) {
    if (!joined.empty()) {
      joined.push_back(' ');
    }
    joined += arg;
  }
  return joined;
}

// git never ran, so there is nothing of its own to quote after the cause.
std::unexpected<base::Error> notStarted(const std::vector<std::string>& args,
                                        const base::Error& cause) {
  return std::unexpected(base::Error::withCause(
      fmt::format("git {} failed: {}", joinArgs(args), cause.message()), cause));
}

}  // namespace

// Looked up once: every command of a run uses the same git, and a walk of
// many files does not search PATH again for each of them.
const base::Result<std::string>& gitProgram() {
  static const base::Result<std::string> program =
      base::findProgram("git", base::programSearchPath());
  return program;
}

const std::vector<std::string>& gitLocalEnvironment() {
  // The lambda runs once and calls runProcess() directly: Git::collect() would reach
  // environment(), which calls this function again while its static is still being initialised,
  // and that is undefined behaviour.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> known(std::begin(kKnownLocalEnvironment),
                                   std::end(kKnownLocalEnvironment));
    if (!gitProgram()) {
      return known;
    }
    // Asked with the known ones already gone, so the caller's variables
    // cannot make this git fail or answer for another repository.
    auto asked =
        base::runProcess({*gitProgram(), "rev-parse", "--local-env-vars"}, {.removeEnv = known});
    if (asked && asked->succeeded()) {
      // One name per line, trimmed; a last line without a newline gives npos, takes the whole rest
      // and ends the loop. Only GIT_ names not yet in the list are added, so stray output and
      // repeated names stay out.
      for (std::string_view rest = asked->out; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        const std::string_view name = base::trimSpace(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (name.starts_with("GIT_") && std::ranges::find(known, name) == known.end()) {
          known.emplace_back(name);
        }
      }
    }
    return known;
  }();
  return names;
}

Git::Git(std::string dir, Layout layout, std::vector<std::pair<std::string, std::string>> env)
    : dir_(std::move(dir)), layout_(layout), env_(std::move(env)) {}

Git Git::at(std::string dir) const {
  // The layout and variables carry over, so a bare repository's Git stays bare.
  return Git(std::move(dir), layout_, env_);
}

std::vector<std::string> Git::commandLine(const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 3);
  // For {"log", "-1"} in /r the result is git -C /r log -1, or git --git-dir=/r log -1 for a bare
  // repository. The plain name git stands in when none was found; collect() and start() return
  // before that case.
  argv.push_back(gitProgram() ? *gitProgram() : std::string("git"));
  if (layout_ == Layout::kBare) {
    argv.push_back("--git-dir=" + dir_);
  } else {
    argv.insert(argv.end(), {"-C", dir_});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

base::ProcessOptions Git::environment(const base::ProcessOptions& command) const {
  base::ProcessOptions options{.extraEnv = env_, .removeEnv = gitLocalEnvironment()};
  // The command's own variables follow env_, and its removals are added to the shared list rather
  // than replacing it.
  options.extraEnv.insert(options.extraEnv.end(), command.extraEnv.begin(), command.extraEnv.end());
  options.removeEnv.insert(options.removeEnv.end(), command.removeEnv.begin(),
                           command.removeEnv.end());
  return options;
}

base::Result<base::ProcessOutput> Git::collect(const std::vector<std::string>& args,
                                               const base::ProcessOptions& options) const {
  if (!gitProgram()) {
    return std::unexpected(gitProgram().error());
  }
  return base::runProcess(commandLine(args), environment(options));
}

base::Result<std::string> Git::run(const std::vector<std::string>& args,
                                   const base::ProcessOptions& options) const {
  auto output = collect(args, options);
  if (!output) {
    return notStarted(args, output.error());
  }
  // A git that ran and failed is told apart from one that did not start: here the message also
  // quotes its trimmed output, and the status text alone becomes the cause.
  if (!output->succeeded()) {
    std::string message = fmt::format("git {} failed: {}: {}", joinArgs(args), output->statusText(),
                                      base::trimSpace(output->combined()));
    return std::unexpected(
        base::Error::withCause(std::move(message), base::Error(output->statusText())));
  }
  return std::move(output->out);
}

base::Result<base::PipeProcess> Git::start(const std::vector<std::string>& args,
                                           base::ChildInput input,
                                           const base::ProcessOptions& options) const {
  if (!gitProgram()) {
    return std::unexpected(gitProgram().error());
  }
  return base::PipeProcess::start(commandLine(args), input, environment(options));
}

}  // namespace kbpush::sources
