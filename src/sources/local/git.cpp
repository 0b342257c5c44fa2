#include "sources/local/git.h"

#include "base/strings.h"

namespace kbpush::sources {

namespace {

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

base::Result<std::string> runGit(const std::string& repositoryDir,
                                 const std::vector<std::string>& args,
                                 const base::ProcessOptions& options) {
  const auto& program = gitProgram();
  if (!program) {
    return notStarted(args, program.error());
  }
  std::vector<std::string> argv = {*program, "-C", repositoryDir};
  argv.insert(argv.end(), args.begin(), args.end());

  auto output = base::runProcess(argv, options);
  if (!output) {
    return notStarted(args, output.error());
  }
  if (!output->succeeded()) {
    std::string message = fmt::format("git {} failed: {}: {}", joinArgs(args), output->statusText(),
                                      base::trimSpace(output->combined()));
    return std::unexpected(
        base::Error::withCause(std::move(message), base::Error(output->statusText())));
  }
  return std::move(output->out);
}

}  // namespace kbpush::sources
